import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PublisherConfig, StudioSnapshot } from '../publisher/types';
import { createNativePublisher, listWindows, mapNativeSnapshot, type NativeSnapshot } from './bridge';

const live: NativeSnapshot = {
	state: 'live',
	error: null,
	viewers: 3,
	live_since: 1_700_000_000_000,
	audio: 'active',
	width: 1920,
	height: 1080,
	fps: 59.6,
	bitrate_kbps: 4200.5,
	rtt_ms: 12.25,
	hardware_encoder: false
};

describe('mapNativeSnapshot', () => {
	it('maps a statistics tick into all fifteen fields', () => {
		const snapshot = mapNativeSnapshot(live, true, false);
		expect(snapshot).toEqual({
			state: 'live',
			error: null,
			grantedQuality: 'Capturando 1920\u00d71080 a 60 FPS',
			stats: { width: 1920, height: 1080, fps: 59.6, bitrateKbps: 4200.5, rttMs: 12.25 },
			viewers: 3,
			audio: 'active',
			liveSince: 1_700_000_000_000,
			switching: false,
			belowFloor: false,
			codec: 'h264',
			displaySurface: 'window',
			pageHidden: false,
			captureFpsWhenVisible: null,
			calibration: null,
			hardwareEncoder: false
		});
		expect(Object.keys(snapshot)).toHaveLength(15);
	});

	it.each([
		['fps 0', { fps: 0 }, 'Capturando 1920\u00d71080', { width: 1920, height: 1080, fps: 0 }],
		['fps null', { fps: null, bitrate_kbps: null, rtt_ms: null }, 'Capturando 1920\u00d71080', { width: 1920, height: 1080 }],
		['fps 29.5 rounds up', { fps: 29.5 }, 'Capturando 1920\u00d71080 a 30 FPS', { width: 1920, height: 1080, fps: 29.5 }],
		['large sizes stay ungrouped', { width: 10240, height: 4320, fps: null }, 'Capturando 10240\u00d74320', { width: 10240, height: 4320 }],
		['width 0', { width: 0 }, null, null],
		['height null', { height: null }, null, null]
	])('%s', (_, change, sentence, stats) => {
		const base: NativeSnapshot = { ...live, fps: 30, bitrate_kbps: null, rtt_ms: null };
		const snapshot = mapNativeSnapshot({ ...base, ...change }, false, false);
		expect(snapshot.grantedQuality).toBe(sentence);
		expect(snapshot.stats).toEqual(stats);
	});

	it('never turns a null bit rate into 0', () => {
		const { stats } = mapNativeSnapshot({ ...live, bitrate_kbps: null }, false, false);
		expect(stats).not.toHaveProperty('bitrateKbps');
		expect(stats?.fps).toBe(59.6);
	});

	it.each([
		['connecting', 'connecting'],
		['live', 'live'],
		['error', 'error'],
		['ended', 'ended'],
		['ready', 'idle'],
		['LIVE', 'idle'],
		['toString', 'idle'],
		[undefined, 'idle'],
		[null, 'idle']
	])('native state %j → %s', (state, mapped) => {
		expect(mapNativeSnapshot({ state }, false, false).state).toBe(mapped);
	});

	it('turns a non-empty error text into the bridge record and an empty one into null', () => {
		const text = 'POST host-token falhou\n\nCaused by:\n    connection refused';
		expect(mapNativeSnapshot({ state: 'error', error: text }, false, false).error).toEqual({
			title: 'Erro na transmissão',
			detail: text,
			retryable: true,
			benign: false
		});
		expect(mapNativeSnapshot({ state: 'error', error: '' }, false, false).error).toBeNull();
	});

	it('fills the defaults of a sparse payload', () => {
		const snapshot = mapNativeSnapshot({ state: 'ended' }, false, true);
		expect(snapshot).toMatchObject({
			viewers: 0,
			audio: 'off',
			liveSince: null,
			hardwareEncoder: null,
			switching: true,
			displaySurface: 'monitor',
			grantedQuality: null,
			stats: null
		});
	});
});

// A stand-in for the shell's script bridge on the page's global object.
function fakeShell() {
	const calls: { cmd: string; args: unknown }[] = [];
	const handlers: ((e: { event: string; payload: unknown }) => void)[] = [];
	const refusals = new Map<string, string>();
	const results = new Map<string, unknown>();
	let gate: Promise<void> | undefined;
	const shell = {
		calls,
		refuse: (cmd: string, text: string) => refusals.set(cmd, text),
		answer: (cmd: string, value: unknown) => results.set(cmd, value),
		hold: (p: Promise<void>) => (gate = p),
		emit: (payload: NativeSnapshot) => handlers.forEach((h) => h({ event: 'publisher://snapshot', payload })),
		listeners: () => handlers.length,
		invoke: vi.fn(async (cmd: string, args: unknown) => {
			calls.push({ cmd, args });
			if (gate) await gate;
			if (refusals.has(cmd)) throw refusals.get(cmd);
			return results.has(cmd) ? results.get(cmd) : null;
		}),
		listen: vi.fn(async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
			if (event === 'publisher://snapshot') handlers.push(handler);
			return async () => {};
		})
	};
	vi.stubGlobal('window', { __VORLUNE_SHELL__: shell });
	return shell;
}

const config = (): PublisherConfig => ({
	slug: 'a b/c',
	ownerSecret: 's3cret',
	appUrl: 'http://127.0.0.1:8787',
	livekitUrl: 'wss://localhost:7443',
	mode: 'gaming',
	fps: 60,
	degradation: 'maintain-framerate',
	maxBitrateBps: 8_000_000
});

function record(publisher: ReturnType<typeof createNativePublisher>) {
	const seen: StudioSnapshot[] = [];
	publisher.subscribe((s) => seen.push(s));
	return seen;
}

describe('NativePublisher', () => {
	let shell: ReturnType<typeof fakeShell>;
	beforeEach(() => {
		shell = fakeShell();
	});
	afterEach(() => vi.unstubAllGlobals());

	it('starts idle on the whole screen and contacts nothing until prepared', () => {
		const publisher = createNativePublisher(config());
		const seen = record(publisher);
		expect(seen).toHaveLength(1);
		expect(seen[0]).toEqual({
			state: 'idle',
			error: null,
			grantedQuality: null,
			stats: null,
			viewers: 0,
			audio: 'off',
			liveSince: null,
			switching: false,
			belowFloor: false,
			codec: 'h264',
			displaySurface: 'monitor',
			pageHidden: false,
			captureFpsWhenVisible: null,
			calibration: null,
			hardwareEncoder: null
		});
		expect(shell.invoke).not.toHaveBeenCalled();
		expect(shell.listen).not.toHaveBeenCalled();
	});

	it('sends start_stream with exactly the native argument names', async () => {
		const publisher = createNativePublisher(config());
		await publisher.prepare();
		await publisher.start(12345);
		await publisher.start();
		expect(shell.calls).toEqual([
			{
				cmd: 'start_stream',
				args: {
					args: {
						slug: 'a b/c',
						owner_secret: 's3cret',
						app_url: 'http://127.0.0.1:8787',
						livekit_url: 'wss://localhost:7443',
						fps: 60,
						degradation: 'maintain-framerate',
						max_bitrate_bps: 8_000_000,
						window_id: 12345
					}
				}
			},
			// without an argument the last chosen window is kept
			expect.objectContaining({ cmd: 'start_stream', args: { args: expect.objectContaining({ window_id: 12345 }) } })
		]);
	});

	it.each([[undefined], [null]])('start(%s) on a fresh config sends window_id null', async (arg) => {
		const publisher = createNativePublisher(config());
		await publisher.start(arg);
		expect((shell.calls[0].args as { args: { window_id: unknown } }).args.window_id).toBeNull();
	});

	it('maps status events with the current window choice and a "ready" copy after registering', async () => {
		const publisher = createNativePublisher(config());
		const seen = record(publisher);
		await publisher.prepare();
		expect(seen.map((s) => s.state)).toEqual(['idle', 'ready']);
		await publisher.start(77);
		shell.emit({ state: 'connecting' });
		shell.emit(live);
		expect(seen.at(-1)).toMatchObject({ state: 'live', displaySurface: 'window', viewers: 3 });
		await publisher.switchSource(null);
		shell.emit(live);
		expect(seen.at(-1)?.displaySurface).toBe('monitor');
		expect(shell.calls.at(-1)).toEqual({ cmd: 'switch_source', args: { window_id: null } });
	});

	it('replaces only the state of an event that arrived before the "ready" copy', async () => {
		let register!: () => void;
		shell.listen.mockImplementationOnce(async (_e, handler) => {
			await new Promise<void>((r) => (register = r));
			handler({ event: 'publisher://snapshot', payload: live });
			return async () => {};
		});
		const publisher = createNativePublisher(config());
		const seen = record(publisher);
		const prepared = publisher.prepare();
		register();
		await prepared;
		expect(seen.map((s) => s.state)).toEqual(['idle', 'live', 'ready']);
		expect(seen[2]).toEqual({ ...seen[1], state: 'ready' });
	});

	it('marks a switch with switching true, maps events during it as switching, and clears it on refusal', async () => {
		const publisher = createNativePublisher(config());
		const seen = record(publisher);
		await publisher.prepare();
		let release!: () => void;
		shell.hold(new Promise((r) => (release = r)));
		shell.refuse('switch_source', 'sem largura da janela');
		const switching = publisher.switchSource(99);
		shell.emit(live);
		release();
		await expect(switching).rejects.toBe('sem largura da janela');
		const tail = seen.slice(2);
		expect(tail.map((s) => [s.state, s.switching, s.displaySurface])).toEqual([
			['ready', true, 'monitor'],
			['live', true, 'window'],
			['live', false, 'window']
		]);
	});

	it('passes a refused start on as its text and delivers nothing', async () => {
		const publisher = createNativePublisher(config());
		const seen = record(publisher);
		await publisher.prepare();
		shell.refuse('start_stream', 'já existe uma transmissão ativa nesta sessão');
		await expect(publisher.start()).rejects.toBe('já existe uma transmissão ativa nesta sessão');
		expect(seen.map((s) => s.state)).toEqual(['idle', 'ready']);
	});

	it('stop sends stop_stream and leaves the snapshot as it was', async () => {
		const publisher = createNativePublisher(config());
		const seen = record(publisher);
		await publisher.stop();
		expect(shell.calls).toEqual([{ cmd: 'stop_stream', args: {} }]);
		expect(seen).toHaveLength(1);
	});

	it('delivers every event twice after two prepares, equal in content', async () => {
		const publisher = createNativePublisher(config());
		const seen = record(publisher);
		await publisher.prepare();
		await publisher.prepare();
		seen.length = 0;
		shell.emit(live);
		expect(seen).toHaveLength(2);
		expect(seen[0]).toEqual(seen[1]);
	});

	it('stays idle when the shell refuses the registration', async () => {
		shell.listen.mockRejectedValueOnce('event.listen not allowed');
		const publisher = createNativePublisher(config());
		const seen = record(publisher);
		await expect(publisher.prepare()).rejects.toBe('event.listen not allowed');
		expect(seen.map((s) => s.state)).toEqual(['idle']);
	});

	it('calls listeners in subscription order, once each, and never after unsubscribing', async () => {
		const publisher = createNativePublisher(config());
		const order: string[] = [];
		const a = (s: StudioSnapshot) => order.push(`a:${s.state}`);
		const b = (s: StudioSnapshot) => order.push(`b:${s.state}`);
		publisher.subscribe(a);
		const offB = publisher.subscribe(b);
		const offA2 = publisher.subscribe(a);
		await publisher.prepare();
		offA2();
		offA2();
		offB();
		shell.emit(live);
		expect(order).toEqual(['a:idle', 'b:idle', 'a:idle', 'a:ready', 'b:ready']);
	});

	it('gives a late subscriber only the latest snapshot', async () => {
		const publisher = createNativePublisher(config());
		await publisher.prepare();
		shell.emit({ state: 'connecting' });
		shell.emit(live);
		const seen = record(publisher);
		expect(seen.map((s) => s.state)).toEqual(['live']);
	});
});

describe('listWindows', () => {
	afterEach(() => vi.unstubAllGlobals());

	it('maps the native entries in their order and passes a refusal on', async () => {
		const shell = fakeShell();
		shell.answer('list_windows', [
			{ id: 2, title: '<b>Editor</b>', process_name: 'code' },
			{ id: 1, title: 'Zed', process_name: '\u2014' }
		]);
		expect(await listWindows()).toEqual([
			{ id: 2, title: '<b>Editor</b>', processName: 'code' },
			{ id: 1, title: 'Zed', processName: '\u2014' }
		]);
		expect(shell.calls).toEqual([{ cmd: 'list_windows', args: {} }]);
		shell.refuse('list_windows', 'XQueryTree falhou');
		await expect(listWindows()).rejects.toBe('XQueryTree falhou');
	});
});
