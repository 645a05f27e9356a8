import { afterEach, describe, expect, it, vi } from 'vitest';

const rooms: unknown[] = [];
vi.mock('livekit-client', () => ({
	Room: class {
		constructor(options: unknown) {
			rooms.push(options);
		}
		on() {}
		off() {}
		connect() {
			return Promise.reject(new Error('no server here'));
		}
		disconnect() {
			return Promise.resolve();
		}
	}
}));

const { createBrowserViewer, ViewerTokenError } = await import('./index');

function answer(status: number, body: string) {
	return new Response(body, { status, headers: { 'content-type': 'application/json' } });
}

afterEach(() => {
	vi.unstubAllGlobals();
	rooms.length = 0;
});

describe('createBrowserViewer', () => {
	it('asks for the record and the token on page-relative paths with the slug as one segment', async () => {
		const calls: [string, RequestInit | undefined][] = [];
		vi.stubGlobal(
			'fetch',
			vi.fn(async (url: string, init?: RequestInit) => {
				calls.push([url, init]);
				if (url.endsWith('/viewer-token')) return answer(200, '{"token":"jwt"}');
				return answer(200, JSON.stringify({ title: 't', mode: 'gaming', status: 'created' }));
			})
		);
		const viewer = createBrowserViewer({ slug: 'a/b c?', livekitUrl: 'wss://m' });
		const states: string[] = [];
		viewer.subscribe((s) => states.push(s.state));
		// The fake room's join fails, which ends the load.
		await viewer.load();
		expect(calls).toEqual([
			['/api/streams/a%2Fb%20c%3F', undefined],
			['/api/streams/a%2Fb%20c%3F/viewer-token', { method: 'POST' }]
		]);
		expect(rooms).toEqual([{ adaptiveStream: false, dynacast: false }]);
		expect(states).toEqual(['loading', 'loading', 'waiting', 'unavailable']);
	});

	it.each([
		['a record answer 404', [answer(404, '{}')], 'Transmissão não encontrada.'],
		['a record that is not JSON', [answer(200, '<html>')], 'Transmissão não encontrada.'],
		['a token answer 409', [answer(200, '{}'), answer(409, '{}')], 'A transmissão está cheia ou já foi encerrada.'],
		['a token answer 403', [answer(200, '{}'), answer(403, '{}')], 'Não foi possível entrar na transmissão.'],
		['a token answer without a token', [answer(200, '{}'), answer(200, '{"token":5}')], 'Não foi possível entrar na transmissão.'],
		['a token answer that is not JSON', [answer(200, '{}'), answer(200, 'nope')], 'Não foi possível entrar na transmissão.']
	])('%s gives "%s"', async (_, answers, reason) => {
		const queue = [...answers];
		vi.stubGlobal('fetch', vi.fn(async () => queue.shift()));
		const viewer = createBrowserViewer({ slug: 's', livekitUrl: 'wss://m' });
		await viewer.load();
		expect(viewer.getSnapshot()).toMatchObject({ state: 'unavailable', reason });
	});

	it('names the refusal by its status', () => {
		const error = new ViewerTokenError(409);
		expect([error.name, error.message, error.status, error instanceof Error]).toEqual(['ViewerTokenError', 'viewer-token 409', 409, true]);
	});
});
