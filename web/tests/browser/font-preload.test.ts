// The prerendered pages ask for their Latin faces with the scripts and styles (WebKit holds the
// first paint until the fonts of the text have loaded). Read from the build.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { lacking } from './support';

const build = path.resolve(import.meta.dirname, '../../', process.env.VORLUNE_WEB_OUT ?? 'build');
const home = path.join(build, 'index.html');

// The faces whose unicode-range covers Basic Latin (`U+??` or `U+0000-00FF`) in the given styles.
function latinFaces(css: string): Set<string> {
	const faces = new Set<string>();
	for (const [block] of css.matchAll(/@font-face\s*{[^}]*}/g)) {
		const range = /unicode-range:\s*([^;}]*)/.exec(block)?.[1] ?? '';
		const url = /url\(([^)]+\.woff2)\)/.exec(block)?.[1];
		if (url && /^U\+(\?\?|0+-0*FF)(,|$)/i.test(range.trim())) faces.add(url.replace(/^["']|["']$/g, ''));
	}
	return faces;
}

describe.skipIf(lacking(!existsSync(home) && `${home} is missing (build the web interface first: npm run build)`))('font preloading', () => {
	it('the home page preloads every Latin face its styles declare, and no other subset', () => {
		const html = readFileSync(home, 'utf8');
		const preloaded = new Set(
			[...html.matchAll(/<link href="([^"]+)" rel="preload" as="font"[^>]*crossorigin>/g)].map((m) => m[1])
		);
		const css = [...html.matchAll(/<link href="([^"]+\.css)" rel="stylesheet">/g)]
			.map((m) => readFileSync(path.join(build, m[1]), 'utf8'))
			.join('\n');
		const latin = latinFaces(css);
		expect(latin.size).toBeGreaterThan(0);
		expect([...preloaded].sort()).toEqual([...latin].sort());
	});
});
