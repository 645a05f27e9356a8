import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { agents, resetGlobals, useBrowser } from '../testing/globals';
import {
	deferred,
	FakeRoom,
	fakeDeps,
	fakeTrack,
	liveRecord,
	settle,
	type FakeDeps
} from '../testing/viewer-room';
import { BrowserViewer, ViewerTokenError, viewerReasons, type ViewerSnapshot } from './session';

const URL_ = 'wss://media.example';
const EVENTS = ['trackSubscribed', 'trackUnsubscribed', 'disconnected', 'reconnecting', 'reconnected', 'audioPlaybackChanged', 'trackSubscriptionFailed'];
const OFF_THEN_DISCONNECT = [...EVENTS.map((e) => `off ${e}`), 'disconnect'];

function start(deps: FakeDeps, statsIntervalMs?: number) {
	const viewer = new BrowserViewer({ slug: 's', livekitUrl: URL_, statsIntervalMs }, deps);
	const seen: ViewerSnapshot[] = [];
	viewer.subscribe((s) => seen.push(s));
	return { viewer, seen, states: () => seen.map((s) => s.state) };
}

/** A session joined to a fake room that has accepted the connection. */
async function joined(record: Record<string, unknown> = liveRecord, statsIntervalMs?: number) {
	const deps = fakeDeps({ record: async () => record });
	const run = start(deps, statsIntervalMs);
	const loading = run.viewer.load();
	await settle();
	const room = deps.rooms[0];
	room.connectOutcome.resolve();
	await loading;
	return { ...run, deps, room };
}

const video = () => fakeTrack('screen_share', 'video', { receiver: { jitterBufferTarget: null } });
const audio = () => fakeTrack('screen_share_audio', 'audio', { receiver: { jitterBufferTarget: null } });

beforeEach(() => useBrowser(agents.chrome));
afterEach(() => {
	vi.useRealTimers();
	resetGlobals();
});

describe('BrowserViewer load', () => {
	it('reads the record, asks for a token, registers the seven handlers, then joins', async () => {
		const deps = fakeDeps();
		const { viewer, seen } = start(deps);
		expect(seen).toEqual([
			{ state: 'loading', title: null, mode: null, reason: null, videoTrack: null, audioTrack: null, audioBlocked: false, stats: null }
		]);
		expect(deps.log).toEqual([]);
		const loading = viewer.load();
		await settle();
		const room = deps.rooms[0];
		expect(deps.log).toEqual(['fetchPublicStream', 'fetchViewerToken', 'createRoom']);
		expect(room.calls).toEqual([...EVENTS.map((e) => `on ${e}`), 'connect']);
		expect(room.connectedWith).toEqual([URL_, 'viewer-jwt']);
		expect(seen.map((s) => [s.state, s.title, s.mode])).toEqual([
			['loading', null, null],
			['loading', 'Aula de hoje', 'work'],
			['connecting', 'Aula de hoje', 'work']
		]);
		room.connectOutcome.resolve();
		await loading;
		expect(seen).toHaveLength(3);
		expect(viewer.state).toBe('connecting');
		expect(Object.keys(seen[2])).toEqual(['state', 'title', 'mode', 'reason', 'videoTrack', 'audioTrack', 'audioBlocked', 'stats']);
		expect(new Set(seen).size).toBe(3);
	});

	it('shows a stream that has not started as waiting during the join and connecting after it', async () => {
		const deps = fakeDeps({ record: async () => ({ ...liveRecord, status: 'created' }) });
		const { viewer, states } = start(deps);
		const loading = viewer.load();
		await settle();
		expect(states()).toEqual(['loading', 'loading', 'waiting']);
		deps.rooms[0].connectOutcome.resolve();
		await loading;
		expect(states()).toEqual(['loading', 'loading', 'waiting', 'connecting']);
	});

	it('keeps "live" when the video arrived during the join of a stream that had not started', async () => {
		const deps = fakeDeps({ record: async () => ({ ...liveRecord, status: 'created' }) });
		const { viewer, states } = start(deps);
		const loading = viewer.load();
		await settle();
		deps.rooms[0].emit('trackSubscribed', video());
		deps.rooms[0].connectOutcome.resolve();
		await loading;
		expect(states()).toEqual(['loading', 'loading', 'waiting', 'live']);
		await viewer.destroy();
	});

	type Row = [string, Partial<Parameters<typeof fakeDeps>[0]>, string, string | null, string[]];
	const fail = (error: unknown) => () => Promise.reject(error);
	it.each<Row>([
		['the record request fails', { record: fail(new Error('stream 404')) }, 'unavailable', viewerReasons.notFound, ['fetchPublicStream']],
		['the record is not an object', { record: async () => 'hello' }, 'unavailable', viewerReasons.notFound, ['fetchPublicStream']],
		['the record is a JSON array', { record: async () => [liveRecord] }, 'unavailable', viewerReasons.notFound, ['fetchPublicStream']],
		['the record is null', { record: async () => null }, 'unavailable', viewerReasons.notFound, ['fetchPublicStream']],
		['the stream has ended', { record: async () => ({ ...liveRecord, status: 'ended' }) }, 'ended', null, ['fetchPublicStream']],
		[
			'the stream ended and expired',
			{ record: async () => ({ ...liveRecord, status: 'ended', expiresAt: '2001-01-01T00:00:00Z' }) },
			'ended',
			null,
			['fetchPublicStream']
		],
		[
			'the stream expired',
			{ record: async () => ({ ...liveRecord, expiresAt: '2001-01-01T00:00:00Z' }) },
			'unavailable',
			viewerReasons.expired,
			['fetchPublicStream']
		],
		[
			'the stream expires now',
			{ record: async () => ({ ...liveRecord, expiresAt: Date.now() }) },
			'unavailable',
			viewerReasons.expired,
			['fetchPublicStream']
		],
		['the token is refused with 409', { token: fail(new ViewerTokenError(409)) }, 'unavailable', viewerReasons.full, ['fetchPublicStream', 'fetchViewerToken']],
		['the token is refused with 403', { token: fail(new ViewerTokenError(403)) }, 'unavailable', viewerReasons.noEntry, ['fetchPublicStream', 'fetchViewerToken']],
		['the token is refused with 500', { token: fail(new ViewerTokenError(500)) }, 'unavailable', viewerReasons.noEntry, ['fetchPublicStream', 'fetchViewerToken']],
		['the token request has no connection', { token: fail(new TypeError('Failed to fetch')) }, 'unavailable', viewerReasons.noEntry, ['fetchPublicStream', 'fetchViewerToken']],
		['an error that only says 409', { token: fail(new Error('viewer-token 409')) }, 'unavailable', viewerReasons.noEntry, ['fetchPublicStream', 'fetchViewerToken']]
	])('%s: %s with its reason, and no further request', async (_, options, state, reason, log) => {
		const deps = fakeDeps(options);
		const { viewer, seen } = start(deps);
		await viewer.load();
		expect(viewer.state).toBe(state);
		expect(seen.at(-1)!.reason).toBe(reason);
		expect(deps.log).toEqual(log);
		const titled = seen.at(-1)!.title;
		expect(titled).toBe(reason === viewerReasons.notFound ? null : 'Aula de hoje');
		// title before the verdict, verdict last: nothing is emitted afterwards
		await settle();
		expect(seen.at(-1)!.state).toBe(state);
	});

	it.each([
		['a failed join', false],
		['a failed join that the room reported as disconnected first', true]
	])('%s ends unavailable, with the handlers removed and the room dropped', async (_, disconnectedFirst) => {
		const deps = fakeDeps();
		const { viewer, seen, states } = start(deps);
		const loading = viewer.load();
		await settle();
		const room = deps.rooms[0];
		room.disconnectFails = true;
		if (disconnectedFirst) room.emit('disconnected');
		room.connectOutcome.reject(new Error('could not establish signal connection'));
		await loading;
		expect(states()).toEqual(['loading', 'loading', 'connecting', 'unavailable']);
		expect(seen.at(-1)!.reason).toBe(viewerReasons.noConnection);
		expect(room.calls.slice(EVENTS.length + 1)).toEqual(OFF_THEN_DISCONNECT);
		await viewer.enableAudio();
		await viewer.destroy();
		expect(room.calls).not.toContain('startAudio');
		expect(room.calls.filter((c) => c === 'disconnect')).toHaveLength(1);
	});

	it('a second load does nothing, during the requests or after them', async () => {
		const deps = fakeDeps();
		const { viewer } = start(deps);
		const first = viewer.load();
		void viewer.load();
		await settle();
		deps.rooms[0].connectOutcome.resolve();
		await first;
		await viewer.load();
		expect(deps.log).toEqual(['fetchPublicStream', 'fetchViewerToken', 'createRoom']);
	});
});

describe('BrowserViewer room events', () => {
	it('holds the screen-share video: jitter target, "live", statistics one interval later', async () => {
		vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
		const { viewer, seen, room } = await joined();
		const track = video();
		room.emit('trackSubscribed', track);
		const live = seen.at(-1)!;
		expect(live.state).toBe('live');
		expect(live.videoTrack).toBe(track);
		expect(live.stats).toBeNull();
		expect(track.receiver).toEqual({ jitterBufferTarget: 120 });
		await settle();
		expect(track.reports).toBe(1); // the baseline, no sample
		expect(seen).toHaveLength(4);
		await vi.advanceTimersByTimeAsync(2000);
		expect(seen).toHaveLength(5);
		expect(seen.at(-1)!.stats).toMatchObject({ width: 1280, height: 720, fps: 30, bitrateKbps: 2000, packetLossRatio: 0 });
		await viewer.destroy();
		await vi.advanceTimersByTimeAsync(10_000);
		expect(track.reports).toBe(2);
	});

	type EventRow = [string, (room: FakeRoom) => void, string, Partial<ViewerSnapshot> & { emitted: boolean }];
	const v = video();
	const a = audio();
	// Each row starts from a joined, "live" session holding v and a, audio allowed.
	it.each<EventRow>([
		['another source is ignored', (r) => r.emit('trackSubscribed', fakeTrack('camera', 'video')), 'live', { emitted: false, videoTrack: v }],
		['screen-share audio of kind video is not the picture', (r) => r.emit('trackSubscribed', fakeTrack('screen_share', 'audio')), 'live', { emitted: false }],
		['the video goes', (r) => r.emit('trackUnsubscribed', v), 'ended', { emitted: true, videoTrack: null, audioTrack: a }],
		['the audio goes', (r) => r.emit('trackUnsubscribed', a), 'live', { emitted: true, audioTrack: null, audioBlocked: false }],
		['a track never held goes', (r) => r.emit('trackUnsubscribed', fakeTrack('screen_share', 'video')), 'live', { emitted: false, videoTrack: v }],
		['the room disconnects', (r) => r.emit('disconnected'), 'ended', { emitted: true, videoTrack: v }],
		['the connection is recovering', (r) => r.emit('reconnecting'), 'reconnecting', { emitted: true }],
		['a stray "reconnected"', (r) => r.emit('reconnected'), 'live', { emitted: false }],
		[
			'the browser blocks sound',
			(r) => {
				r.canPlaybackAudio = false;
				r.emit('audioPlaybackChanged', false);
			},
			'live',
			{ emitted: true, audioBlocked: true }
		]
	])('%s → %s', async (_, act, state, expected) => {
		const { viewer, seen, room } = await joined();
		room.emit('trackSubscribed', v);
		room.emit('trackSubscribed', a);
		const before = seen.length;
		act(room);
		expect(viewer.state).toBe(state);
		const { emitted, ...fields } = expected;
		expect(seen.length - before).toBe(emitted ? 1 : 0);
		expect(viewer.getSnapshot()).toMatchObject(fields);
		await viewer.destroy();
	});

	it('reconnecting and reconnected alternate, and a disconnect then ends it', async () => {
		const { viewer, room, states } = await joined();
		room.emit('trackSubscribed', video());
		room.emit('reconnecting');
		room.emit('reconnecting');
		room.emit('reconnected');
		room.emit('reconnecting');
		room.emit('disconnected');
		room.emit('reconnected');
		expect(states().slice(3)).toEqual(['live', 'reconnecting', 'live', 'reconnecting', 'ended']);
		await viewer.destroy();
	});

	it('holds the audio with the room\'s playback verdict, and enableAudio clears it', async () => {
		const { viewer, room, seen } = await joined();
		room.canPlaybackAudio = false;
		const track = audio();
		room.emit('trackSubscribed', track);
		expect(seen.at(-1)).toMatchObject({ state: 'connecting', audioTrack: track, audioBlocked: true });
		expect(track.receiver).toEqual({ jitterBufferTarget: null });
		await viewer.enableAudio();
		expect(room.calls.at(-1)).toBe('startAudio');
		expect(seen.at(-1)!.audioBlocked).toBe(false);
		await viewer.destroy();
	});

	it('a refused startAudio changes nothing; the room\'s own report does', async () => {
		const { viewer, room, seen } = await joined();
		room.canPlaybackAudio = false;
		room.emit('trackSubscribed', audio());
		room.startAudioOutcome = () => Promise.reject(new DOMException('not allowed', 'NotAllowedError'));
		const before = seen.length;
		await viewer.enableAudio();
		expect(seen.length).toBe(before);
		room.canPlaybackAudio = true;
		room.emit('audioPlaybackChanged', true);
		expect(seen.at(-1)!.audioBlocked).toBe(false);
		await viewer.destroy();
	});
});

describe('BrowserViewer destroy', () => {
	it('stops the sampler, detaches, removes the handlers, disconnects and emits the tracks gone', async () => {
		vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
		const { viewer, room, seen } = await joined();
		const v = video();
		const a = audio();
		room.emit('trackSubscribed', v);
		room.emit('trackSubscribed', a);
		const element = {} as HTMLMediaElement;
		viewer.attachVideo(element);
		viewer.attachAudio(element);
		expect([v.attached, a.attached]).toEqual([[element], [element]]);
		room.disconnectFails = true;
		await viewer.destroy();
		expect([v.detached, a.detached]).toEqual([1, 1]);
		expect(room.calls.slice(-OFF_THEN_DISCONNECT.length)).toEqual(OFF_THEN_DISCONNECT);
		expect(seen.at(-1)).toMatchObject({ state: 'live', videoTrack: null, audioTrack: null });
		const count = seen.length;
		await viewer.destroy();
		room.emit('disconnected');
		await vi.advanceTimersByTimeAsync(6000);
		expect(seen.length).toBe(count);
		expect(room.calls.filter((c) => c === 'disconnect')).toHaveLength(1);
	});

	it.each(['the record request', 'the token request', 'the join'])('during %s: nothing is asked, joined or emitted afterwards', async (during) => {
		const record = deferred<unknown>();
		const token = deferred<string>();
		const deps = fakeDeps({
			record: during === 'the record request' ? () => record.promise : undefined,
			token: during === 'the token request' ? () => token.promise : undefined
		});
		const { viewer, seen } = start(deps);
		const loading = viewer.load();
		await settle();
		const stateBefore = viewer.state;
		await viewer.destroy();
		const count = seen.length;
		record.resolve({ ...liveRecord });
		token.resolve('late-jwt');
		await loading;
		await settle();
		expect(seen.length).toBe(count);
		expect(viewer.state).toBe(stateBefore);
		expect(seen.at(-1)!.reason).toBeNull();
		const expected = {
			'the record request': ['fetchPublicStream'],
			'the token request': ['fetchPublicStream', 'fetchViewerToken'],
			'the join': ['fetchPublicStream', 'fetchViewerToken', 'createRoom']
		}[during];
		expect(deps.log).toEqual(expected);
		if (during === 'the join') expect(deps.rooms[0].calls.filter((c) => c === 'connect' || c === 'disconnect')).toEqual(['connect', 'disconnect']);
	});

	it('during startAudio: no emission afterwards', async () => {
		const { viewer, room, seen } = await joined();
		const started = deferred<void>();
		room.startAudioOutcome = () => started.promise;
		const enabling = viewer.enableAudio();
		await viewer.destroy();
		const count = seen.length;
		started.resolve();
		await enabling;
		expect(seen.length).toBe(count);
	});

	it('before load: load then does nothing', async () => {
		const deps = fakeDeps();
		const { viewer } = start(deps);
		await viewer.destroy();
		await viewer.load();
		expect(deps.log).toEqual([]);
	});
});

describe('BrowserViewer edge cases', () => {
	type Edge = [string, () => Promise<void>];
	it.each<Edge>([
		[
			'a record without expiresAt, or with one that is not a date, is not expired',
			async () => {
				for (const expiresAt of [undefined, null, 'soon', true, {}]) {
					const { viewer } = await joined({ ...liveRecord, expiresAt });
					expect(viewer.state, String(expiresAt)).toBe('connecting');
				}
			}
		],
		[
			'any status but "created" and "ended", or none, connects during and after the join',
			async () => {
				for (const status of ['live', 'paused', undefined, 7]) {
					const { states } = await joined({ ...liveRecord, status });
					expect(states()).toEqual(['loading', 'loading', 'connecting']);
				}
			}
		],
		[
			'a recovery while connecting (no video yet) gives reconnecting, then live without a video',
			async () => {
				const { room, states, viewer } = await joined();
				room.emit('reconnecting');
				room.emit('reconnected');
				expect(states().slice(2)).toEqual(['connecting', 'reconnecting', 'live']);
				expect(viewer.getSnapshot().videoTrack).toBeNull();
			}
		],
		[
			'"disconnected" after the join ends it from connecting, live or reconnecting',
			async () => {
				for (const prelude of [[], ['trackSubscribed'], ['trackSubscribed', 'reconnecting']]) {
					const { room, viewer } = await joined();
					for (const event of prelude) room.emit(event, video());
					room.emit('disconnected');
					expect(viewer.state).toBe('ended');
					await viewer.destroy();
				}
			}
		],
		[
			'a new video after the end is held, sampled and emitted, but the state stays "ended"',
			async () => {
				vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
				const { room, viewer, seen } = await joined();
				const first = video();
				room.emit('trackSubscribed', first);
				room.emit('trackUnsubscribed', first);
				const second = video();
				room.emit('trackSubscribed', second);
				expect(seen.at(-1)).toMatchObject({ state: 'ended', videoTrack: second });
				await vi.advanceTimersByTimeAsync(2000);
				expect(second.reports).toBe(2);
				expect(first.reports).toBe(1);
				await viewer.destroy();
			}
		],
		[
			'a second picture replaces the first, whose sampler stops',
			async () => {
				vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
				const { room, viewer } = await joined();
				const first = video();
				const second = video();
				room.emit('trackSubscribed', first);
				room.emit('trackSubscribed', second);
				expect(viewer.getSnapshot().videoTrack).toBe(second);
				await vi.advanceTimersByTimeAsync(4000);
				expect([first.reports, second.reports]).toEqual([1, 3]);
				await viewer.destroy();
			}
		],
		[
			'audio without video is held; its going clears audioBlocked although the room still blocks',
			async () => {
				const { room, viewer } = await joined();
				room.canPlaybackAudio = false;
				const track = audio();
				room.emit('trackSubscribed', track);
				expect(viewer.getSnapshot()).toMatchObject({ state: 'connecting', audioTrack: track, audioBlocked: true });
				room.emit('trackUnsubscribed', track);
				expect(viewer.getSnapshot()).toMatchObject({ audioTrack: null, audioBlocked: false });
			}
		],
		[
			'"audioPlaybackChanged" sets audioBlocked with no audio track held',
			async () => {
				const { room, viewer } = await joined();
				room.canPlaybackAudio = false;
				room.emit('audioPlaybackChanged', false);
				expect(viewer.getSnapshot().audioBlocked).toBe(true);
			}
		],
		[
			'a listener that subscribes twice is called twice at once and once per later emission; removal stops it',
			async () => {
				const viewer = new BrowserViewer({ slug: 's', livekitUrl: URL_ }, fakeDeps());
				const calls: string[] = [];
				const listener = (s: ViewerSnapshot) => calls.push(s.state);
				viewer.subscribe(listener);
				const remove = viewer.subscribe(listener);
				expect(calls).toEqual(['loading', 'loading']);
				const loading = viewer.load();
				await settle();
				expect(calls).toEqual(['loading', 'loading', 'loading', 'connecting']);
				remove();
				await viewer.destroy();
				await loading;
				expect(calls).toHaveLength(4);
			}
		],
		[
			'Firefox gets no jitter-buffer target, nor does a receiver without the property or one that refuses it',
			async () => {
				const refusing = {};
				Object.defineProperty(refusing, 'jitterBufferTarget', {
					get: () => null,
					set: () => {
						throw new RangeError('no');
					}
				});
				const { room, viewer } = await joined();
				const bare = fakeTrack('screen_share', 'video', { receiver: {} });
				room.emit('trackSubscribed', bare);
				expect(bare.receiver).toEqual({});
				room.emit('trackSubscribed', fakeTrack('screen_share', 'video', { receiver: refusing }));
				room.emit('trackSubscribed', fakeTrack('screen_share', 'video'));
				expect(viewer.state).toBe('live');
				await viewer.destroy();
				useBrowser(agents.firefox);
				const gecko = await joined();
				const track = video();
				gecko.room.emit('trackSubscribed', track);
				expect(track.receiver).toEqual({ jitterBufferTarget: null });
				await gecko.viewer.destroy();
			}
		],
		[
			'a track without statistics gets no sampler; a report that yields nothing changes nothing',
			async () => {
				vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
				const { room, viewer, seen } = await joined();
				room.emit('trackSubscribed', fakeTrack('screen_share', 'video', { stats: false }));
				const silent = fakeTrack('screen_share', 'video', { report: () => null });
				room.emit('trackSubscribed', silent);
				const count = seen.length;
				await vi.advanceTimersByTimeAsync(6000);
				expect(silent.reports).toBe(4);
				expect(seen.length).toBe(count);
				expect(viewer.state).toBe('live');
				await viewer.destroy();
			}
		],
		[
			'attach does nothing while no track is held',
			async () => {
				const { viewer } = await joined();
				expect(() => viewer.attachVideo({} as HTMLMediaElement)).not.toThrow();
				expect(() => viewer.attachAudio({} as HTMLMediaElement)).not.toThrow();
				await viewer.enableAudio();
			}
		]
	])('%s', async (_, body) => {
		await body();
	});
});
