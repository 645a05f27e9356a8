// The viewer page's own code leaves the session and the LiveKit client out: they are fetched by a
// dynamic import when the page opens. Read from the build that the stand-in serves.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { lacking } from './support';

const build = path.resolve(import.meta.dirname, '../../', process.env.VORLUNE_WEB_OUT ?? 'build');
const immutable = path.join(build, '_app/immutable');

// Strings found only in the LiveKit client and in the session with its requests.
const CLIENT = ['signalReconnecting', 'audioPlaybackChanged'];
const SESSION = ['viewer-token', 'Não foi possível conectar. Tente recarregar.'];

function read(file: string): string {
	return readFileSync(path.join(immutable, file), 'utf8');
}

// The files a module loads before it runs: its static imports, followed through.
function staticClosure(entry: string): Set<string> {
	const seen = new Set<string>();
	const visit = (file: string) => {
		if (seen.has(file)) return;
		seen.add(file);
		const code = read(file);
		for (const [, specifier] of code.matchAll(/(?:^|[;\s}])import\s*(?:[\w${},\s*]+from\s*)?"(\.{1,2}\/[^"]+)"/g)) {
			visit(path.posix.join(path.posix.dirname(file), specifier));
		}
	};
	visit(entry);
	return seen;
}

function dynamicTargets(file: string): string[] {
	const code = read(file);
	return [...code.matchAll(/"\/_app\/immutable\/(chunks\/[^"]+\.js)"/g)].map((m) => m[1]);
}

describe.skipIf(lacking(!existsSync(immutable) && `${immutable} is missing (build the web interface first: npm run build)`))('viewer page chunks', () => {
	it('the page and everything it imports statically hold neither the session nor the LiveKit client; its dynamic import does', () => {
		const node = readdirSync(path.join(immutable, 'nodes')).find((f) => /^4\.[\w-]+\.js$/.test(f));
		expect(node).toBeDefined();
		const entry = `nodes/${node}`;
		const own = staticClosure(entry);
		const ownCode = [...own].map(read).join('\n');
		expect(ownCode).toContain('Aguardando o transmissor');
		for (const marker of [...CLIENT, ...SESSION]) expect(ownCode, marker).not.toContain(marker);

		const later = new Set(dynamicTargets(entry).flatMap((chunk) => [...staticClosure(chunk)]));
		for (const file of own) later.delete(file);
		const laterCode = [...later].map(read).join('\n');
		for (const marker of [...CLIENT, ...SESSION]) expect(laterCode, marker).toContain(marker);
	});
});
