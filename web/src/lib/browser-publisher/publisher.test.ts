import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CALIBRATION_KEY } from '../calibration';
import { captureErrorCatalogue } from '../capture';
import { mediaSourceVideo, outboundVideo, report } from '../fixtures/stats-reports';
import type { PublisherConfig, StudioSnapshot } from '../publisher/types';
import { agents, resetGlobals, useBrowser, useLocalStorage } from '../testing/globals';
import {
	FakeTrack,
	fakeDeps,
	named,
	publisherConfig as config,
	screenCapture,
	type FakeDeps
} from '../testing/publisher-fakes';
import { deferred } from '../testing/deferred';
import { BrowserPublisher } from './publisher';


const generic = {
	title: 'A transmissão foi interrompida',
	detail: 'Ocorreu um erro na conexão. Você pode tentar novamente.',
	retryable: true,
	benign: false
};

interface Harness {
	publisher: BrowserPublisher;
	deps: FakeDeps;
	snapshots: StudioSnapshot[];
	states: () => string[];
	last: () => StudioSnapshot;
}

function build(over: Partial<PublisherConfig> = {}, deps: FakeDeps = fakeDeps()): Harness {
	const publisher = new BrowserPublisher({ ...config, ...over }, deps);
	const snapshots: StudioSnapshot[] = [];
	publisher.subscribe((s) => snapshots.push(s));
	return {
		publisher,
		deps,
		snapshots,
		states: () => snapshots.map((s) => s.state),
		last: () => snapshots[snapshots.length - 1]
	};
}

async function ready(over: Partial<PublisherConfig> = {}, deps?: FakeDeps): Promise<Harness> {
	const h = build(over, deps);
	await h.publisher.prepare();
	expect(h.publisher.state).toBe('ready');
	return h;
}

async function live(over: Partial<PublisherConfig> = {}, deps?: FakeDeps): Promise<Harness> {
	const h = await ready(over, deps);
	await h.publisher.start();
	expect(h.publisher.state).toBe('live');
	return h;
}

/** Lets pending promise callbacks run. */
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
	useBrowser(agents.chrome, { codecs: ['H264', 'VP8', 'VP9'] });
	useLocalStorage();
});
afterEach(() => {
	vi.useRealTimers();
	resetGlobals();
});

describe('prepare', () => {
	it('gets the host token, prepares the room with it and becomes ready', async () => {
		const h = build();
		expect(h.states()).toEqual(['idle']);
		await h.publisher.prepare();
		expect(h.states()).toEqual(['idle', 'preparing', 'ready']);
		expect(h.deps.room.log).toEqual(['prepare wss://media.example host-jwt']);
		expect([...h.deps.room.handlers.keys()]).toEqual([
			'disconnected',
			'reconnecting',
			'reconnected',
			'participantConnected',
			'participantDisconnected'
		]);
		expect(h.last().error).toBeNull();
		expect(h.last().hardwareEncoder).toBeNull();
		await h.publisher.prepare();
		expect(h.states()).toEqual(['idle', 'preparing', 'ready']);
	});

	it.each([
		['a refused host token (plain error)', { fetchHostToken: (): Promise<string> => Promise.reject(new Error('host-token 401')) }, generic],
		['an answer without token', { fetchHostToken: async (): Promise<string | undefined> => undefined }, generic],
		['an empty token', { fetchHostToken: async (): Promise<string> => '' }, generic],
		['an unreachable service', { fetchHostToken: (): Promise<string> => Promise.reject(new TypeError('Failed to fetch')) }, captureErrorCatalogue.unknown],
		['a refused room preparation', 'prepare', captureErrorCatalogue.unknown]
	] as const)('ends in error after %s and sends the end notice', async (_, fault, error) => {
		const deps = fakeDeps(typeof fault === 'string' ? {} : fault);
		if (fault === 'prepare') deps.room.failures.prepare = named('ConnectionError');
		const h = build({}, deps);
		await h.publisher.prepare();
		await settle();
		expect(h.publisher.state).toBe('error');
		expect(h.last().error).toEqual(error);
		expect(h.deps.ended).toBe(1);
		expect(h.deps.room.log).not.toContain('disconnect');
		// the room was never joined: at most its warm-up was asked for
		expect(h.deps.room.log).toEqual(fault === 'prepare' ? ['prepare wss://media.example host-jwt'] : []);
		expect(h.deps.room.listenerCount()).toBe(0);
	});
});

describe('start', () => {
	it('captures, caps, connects, publishes and tunes in order, sharing one stream name', async () => {
		const deps = fakeDeps();
		const [video, audio] = screenCapture({ audio: true, video: { settings: { width: 2560, height: 1440, frameRate: 30, displaySurface: 'window' } } });
		deps.captures.push([video, audio]);
		const h = await ready({}, deps);
		await h.publisher.start();
		expect(h.states().slice(2)).toEqual(['ready', 'choosing-source', 'connecting', 'publishing', 'live']);
		expect(deps.captureOptions).toEqual([
			{
				contentHint: 'detail',
				selfBrowserSurface: 'exclude',
				surfaceSwitching: 'include',
				systemAudio: 'include',
				resolution: { width: 1920, height: 1080, frameRate: 30 },
				audio: true
			}
		]);
		// the cap is applied before the room is connected
		const connecting = h.snapshots.find((s) => s.state === 'connecting')!;
		expect(video.mediaStreamTrack.constraints).toHaveLength(1);
		expect(connecting.grantedQuality).toBe('Seu navegador forneceu 1920×1080 a 30 FPS');
		expect(connecting.displaySurface).toBe('window');
		expect(connecting.belowFloor).toBe(false);
		expect(deps.room.log).toEqual([
			'prepare wss://media.example host-jwt',
			'connect wss://media.example host-jwt',
			'publish screen',
			'publish screen_audio'
		]);
		const [v, a] = deps.room.publications;
		expect(v.track).toBe(video);
		expect(v.options).toEqual({
			screenShareEncoding: { maxBitrate: 8_000_000, maxFramerate: 30, priority: 'high' },
			degradationPreference: 'maintain-resolution',
			simulcast: false,
			videoCodec: 'vp9',
			source: 'screen_share',
			name: 'screen',
			stream: h.publisher.streamName
		});
		expect(a.options).toEqual({
			audioPreset: { maxBitrate: 128_000 },
			forceStereo: true,
			dtx: false,
			red: false,
			source: 'screen_share_audio',
			name: 'screen_audio',
			stream: h.publisher.streamName
		});
		expect(h.publisher.streamName).toMatch(/^sid_[0-9a-z]+$/);
		expect(new BrowserPublisher(config, fakeDeps()).streamName).not.toBe(h.publisher.streamName);
		expect(video.sender.setParameters).toHaveBeenCalledTimes(1);
		expect(video.sender.params.encodings[0]).toMatchObject({ maxBitrate: 8_000_000, maxFramerate: 30 });
		expect(h.last()).toMatchObject({ audio: 'active', codec: 'vp9', liveSince: deps.clock, error: null });
	});

	it.each([
		['unavailable', 'sound was requested but the capture has none', true],
		['off', 'no sound was requested', false]
	])('goes live with the audio %s when %s', async (audio, _, audioRequested) => {
		const h = await live({ audioRequested });
		expect(h.last().audio).toBe(audio);
		expect(h.deps.room.log).not.toContain('publish screen_audio');
	});

	it('goes live below the floor with a small capture', async () => {
		const deps = fakeDeps();
		deps.captures.push(screenCapture({ video: { settings: { width: 1100, height: 650, frameRate: 30 } } }));
		const h = await live({}, deps);
		expect(h.last().belowFloor).toBe(true);
		expect(h.last().grantedQuality).toBe('Seu navegador forneceu 1100×650 a 30 FPS');
	});

	it('does nothing before prepare has finished or while the picker is open', async () => {
		const tokenGate = deferred<string>();
		const h = build({}, fakeDeps({ fetchHostToken: () => tokenGate.promise }));
		const preparing = h.publisher.prepare();
		await h.publisher.start();
		expect(h.publisher.state).toBe('preparing');
		tokenGate.resolve('host-jwt');
		await preparing;

		const picker = deferred<FakeTrack[]>();
		h.deps.captureScreen = async () => picker.promise;
		const first = h.publisher.start();
		await h.publisher.start();
		expect(h.publisher.state).toBe('choosing-source');
		picker.resolve(screenCapture());
		await first;
		expect(h.publisher.state).toBe('live');
		expect(h.deps.room.publications).toHaveLength(1);
	});

	it('goes back to ready without an error when the picker is dismissed, and starts again', async () => {
		const deps = fakeDeps();
		deps.captures.push(new DOMException('x', 'NotAllowedError') as unknown as Error, new DOMException('y', 'AbortError') as unknown as Error);
		const h = await ready({}, deps);
		await h.publisher.start();
		expect(h.publisher.state).toBe('ready');
		expect(h.last().error).toBeNull();
		await h.publisher.start();
		expect(h.publisher.state).toBe('ready');
		await h.publisher.start();
		expect(h.publisher.state).toBe('live');
		expect(deps.ended).toBe(0);
	});

	// Each step that can fail, and where the publisher ends.
	it.each([
		['the capture is unreadable', 'capture', named('NotReadableError'), captureErrorCatalogue['source-unreadable'], 0],
		['the capture finds no source', 'capture', named('NotFoundError'), captureErrorCatalogue['no-source'], 0],
		['the capture cannot be asked for', 'capture', named('DeviceUnsupportedError'), captureErrorCatalogue.unknown, 0],
		['the capture holds no video', 'no-video', null, captureErrorCatalogue['source-unreadable'], 0],
		['the room refuses the connection', 'connect', named('ConnectionError'), captureErrorCatalogue.unknown, 1],
		['the video publication fails', 'publish-video', named('TrackInvalidError'), captureErrorCatalogue.unknown, 1],
		['the video publication fails with a plain error', 'publish-video', new Error('boom'), generic, 1],
		['the audio publication fails', 'publish-audio', named('PublishTrackError'), captureErrorCatalogue.unknown, 1],
		['the audio publication fails with a bare value', 'publish-audio', 'nope', generic, 1]
	] as const)('when %s it ends in error', async (_, step, failure, error, endNotices) => {
		const deps = fakeDeps();
		const returned = step === 'no-video' ? [new FakeTrack('audio', 'sound')] : screenCapture({ audio: true });
		if (step === 'capture') deps.captures.push(failure as Error);
		else deps.captures.push(returned);
		if (step === 'connect' || step === 'publish-video' || step === 'publish-audio') deps.room.failures[step] = failure;
		const h = await ready({}, deps);
		await h.publisher.start();
		await settle();
		expect(h.publisher.state).toBe('error');
		expect(h.last().error).toEqual(error);
		expect(deps.ended).toBe(endNotices);
		if (step === 'no-video') expect(returned.every((t) => t.stopped)).toBe(true);
		if (endNotices) {
			// the failure routine's stop takes everything down
			expect(returned.every((t) => t.stopped)).toBe(true);
			expect(deps.room.state).toBe('disconnected');
			// the room it had joined, or was joining, is disconnected last
			expect(deps.room.log.at(-1)).toBe('disconnect');
			expect(deps.room.listenerCount()).toBe(0);
		} else {
			expect(deps.room.log).toEqual(['prepare wss://media.example host-jwt']);
		}
	});

	it('stays live when the sender refuses its parameters or gives no statistics', async () => {
		const deps = fakeDeps();
		const [video] = screenCapture({ video: { noStats: true } });
		video.sender.setParameters.mockRejectedValue(new Error('refused'));
		deps.captures.push([video]);
		const h = await live({}, deps);
		expect(h.last().error).toBeNull();
		expect(h.last().stats).toBeNull();
	});

	it('stops when the shared track ends: everything down, one end notice', async () => {
		const deps = fakeDeps();
		const tracks = screenCapture({ audio: true });
		deps.captures.push(tracks);
		const h = await live({}, deps);
		const emitted = h.snapshots.length;
		tracks[0].end();
		tracks[0].end();
		await settle();
		expect(h.publisher.state).toBe('ended');
		expect(deps.room.log.slice(-3)).toEqual(['unpublish video stop=false', 'unpublish audio stop=false', 'disconnect']);
		expect(tracks.every((t) => t.stopped && !t.published)).toBe(true);
		expect(deps.ended).toBe(1);
		expect(h.snapshots.length).toBe(emitted + 1);
	});

	it('a stop while the picker is open keeps nothing the picker returns', async () => {
		const picker = deferred<FakeTrack[]>();
		const h = await ready({}, fakeDeps({ captureScreen: () => picker.promise }));
		const starting = h.publisher.start();
		await h.publisher.stop();
		const tracks = screenCapture({ audio: true });
		picker.resolve(tracks);
		await starting;
		expect(h.publisher.state).toBe('ended');
		expect(tracks.every((t) => t.stopped)).toBe(true);
		expect(h.deps.room.log).not.toContain('connect wss://media.example host-jwt');
	});

	it('ends in error when the room drops while connecting', async () => {
		const noticeSent = deferred();
		const deps = fakeDeps({ notifyEnded: () => noticeSent.promise });
		const connected = deferred();
		deps.room.connectGate = connected.promise;
		deps.room.failures.connect = named('ConnectionError');
		const h = await ready({}, deps);
		const starting = h.publisher.start();
		await settle();
		// the drop starts stop, which waits for the end notice while the connection fails
		deps.room.emit('disconnected');
		connected.resolve();
		await starting;
		expect(h.publisher.state).toBe('error');
		noticeSent.resolve();
		await settle();
		expect(h.last()).toMatchObject({ state: 'error', error: captureErrorCatalogue.unknown });
	});
});

describe('room events', () => {
	it('follows a reconnection without changing liveSince and counts remote participants', async () => {
		const h = await live();
		const since = h.last().liveSince;
		h.deps.room.emit('reconnecting');
		expect(h.last().state).toBe('reconnecting');
		h.deps.room.emit('reconnecting');
		expect(h.snapshots.filter((s) => s.state === 'reconnecting')).toHaveLength(1);
		h.deps.room.emit('reconnected');
		expect(h.last()).toMatchObject({ state: 'live', liveSince: since });
		h.deps.room.remoteParticipants.set('v1', {});
		h.deps.room.remoteParticipants.set('v2', {});
		h.deps.room.emit('participantConnected');
		expect(h.last().viewers).toBe(2);
		h.deps.room.remoteParticipants.delete('v1');
		h.deps.room.emit('participantDisconnected');
		expect(h.last().viewers).toBe(1);
	});

	it('stops on the room disconnection', async () => {
		const h = await live();
		h.deps.room.emit('disconnected');
		await settle();
		expect(h.publisher.state).toBe('ended');
		expect(h.deps.ended).toBe(1);
	});
});

describe('stop', () => {
	it('runs once: one end notice and one emission', async () => {
		const h = await live();
		const before = h.snapshots.length;
		await Promise.all([h.publisher.stop(), h.publisher.stop()]);
		await h.publisher.stop();
		expect(h.deps.ended).toBe(1);
		expect(h.snapshots.length).toBe(before + 1);
		expect(h.states()).not.toContain('stopping');
	});

	it('while idle sends the end notice and ends', async () => {
		const h = build();
		await h.publisher.stop();
		expect(h.states()).toEqual(['idle', 'ended']);
		expect(h.deps.ended).toBe(1);
	});

	it('swallows failures of unpublishing, disconnecting and the end notice', async () => {
		const deps = fakeDeps({ notifyEnded: async () => Promise.reject(new TypeError('offline')) });
		deps.room.failures.unpublish = new Error('x');
		deps.room.failures.disconnect = new Error('y');
		const h = await live({}, deps);
		await h.publisher.stop();
		expect(h.publisher.state).toBe('ended');
	});

	it('keeps the error state of a failed publisher', async () => {
		const deps = fakeDeps();
		deps.captures.push(named('NotReadableError'));
		const h = await ready({}, deps);
		await h.publisher.start();
		await h.publisher.stop();
		expect(h.last()).toMatchObject({ state: 'error', error: captureErrorCatalogue['source-unreadable'] });
		expect(deps.ended).toBe(1);
	});
});

describe('statistics', () => {
	function reports(height = 1080) {
		let n = 0;
		return () => {
			n++;
			const t = 1_700_000_000_000 + n * 2000;
			return report(
				outboundVideo({ timestamp: t, framesEncoded: 60 * n, bytesSent: 1_000_000 * n, frameHeight: height }),
				mediaSourceVideo({ timestamp: t, framesPerSecond: 30 })
			);
		};
	}

	function visibility(initial: 'visible' | 'hidden') {
		const listeners = new Set<() => void>();
		const doc = {
			visibilityState: initial,
			addEventListener: (_: string, fn: () => void) => listeners.add(fn),
			removeEventListener: (_: string, fn: () => void) => listeners.delete(fn)
		};
		vi.stubGlobal('document', doc);
		return {
			set(state: 'visible' | 'hidden') {
				doc.visibilityState = state;
				for (const fn of listeners) fn();
			},
			listeners
		};
	}

	it('samples every interval, records the calibration at the seventh sample and keeps it', async () => {
		vi.useFakeTimers();
		const page = visibility('visible');
		const deps = fakeDeps();
		deps.captures.push(screenCapture({ video: { reports: reports() } }));
		const h = await live({}, deps);
		const samples = () => h.snapshots.filter((s) => s.stats).map((s) => s.stats);
		await vi.advanceTimersByTimeAsync(2000 * 7);
		expect(samples()).toHaveLength(7);
		expect(h.last().stats).toMatchObject({ fps: 30, captureFps: 30, height: 1080 });
		const calibration = h.last().calibration;
		expect(calibration).toMatchObject({ mode: 'work', codec: 'vp9', achievedFps: 30, achievedHeight: 1080, hardwareEncode: false });
		expect(JSON.parse(localStorage.getItem(CALIBRATION_KEY)!)).toEqual({ 'chrome:work': calibration });
		await vi.advanceTimersByTimeAsync(2000 * 2);
		expect(h.last().calibration).toBe(calibration);
		expect(h.last().captureFpsWhenVisible).toBe(30);

		page.set('hidden');
		expect(h.last().pageHidden).toBe(true);
		await h.publisher.stop();
		expect(page.listeners.size).toBe(0);
		const count = h.snapshots.length;
		await vi.advanceTimersByTimeAsync(6000);
		expect(h.snapshots.length).toBe(count);
	});

	it('on a hidden page sets pageHidden at once and keeps samples out of the visible best', async () => {
		vi.useFakeTimers();
		visibility('hidden');
		const deps = fakeDeps();
		deps.captures.push(screenCapture({ video: { reports: reports() } }));
		const h = await live({}, deps);
		expect(h.last().pageHidden).toBe(true);
		await vi.advanceTimersByTimeAsync(4000);
		expect(h.last().stats).toMatchObject({ captureFps: 30 });
		expect(h.last().captureFpsWhenVisible).toBeNull();
		await h.publisher.stop();
	});
});

describe('switchSource', () => {
	it('does nothing unless live, and never overlaps itself', async () => {
		const h = await ready();
		await h.publisher.switchSource();
		expect(h.deps.captureOptions).toHaveLength(0);
		await h.publisher.start();
		const picker = deferred<FakeTrack[]>();
		h.deps.captureScreen = vi.fn(() => picker.promise);
		const first = h.publisher.switchSource();
		await h.publisher.switchSource();
		expect(h.deps.captureScreen).toHaveBeenCalledTimes(1);
		expect(h.last().switching).toBe(true);
		picker.resolve(screenCapture({ label: 'second' }));
		await first;
		expect(h.last().switching).toBe(false);
	});

	it('swaps the media tracks in place: no new publication, the old capture ended', async () => {
		const deps = fakeDeps();
		const [video, audio] = screenCapture({ audio: true });
		const [nextVideo, nextAudio] = screenCapture({ audio: true, label: 'second', video: { settings: { width: 1280, height: 720, frameRate: 30, displaySurface: 'browser' } } });
		deps.captures.push([video, audio], [nextVideo, nextAudio]);
		const h = await live({}, deps);
		const oldVideo = video.mediaStreamTrack;
		const oldAudio = audio.mediaStreamTrack;
		await h.publisher.switchSource();
		expect(deps.room.publications).toHaveLength(2);
		expect(video.replaced).toEqual([nextVideo.mediaStreamTrack]);
		expect(audio.replaced).toEqual([nextAudio.mediaStreamTrack]);
		expect(oldVideo.stopped && oldAudio.stopped).toBe(true);
		expect(nextVideo.mediaStreamTrack.stopped).toBe(false);
		expect(video.sender.setParameters).toHaveBeenCalledTimes(2);
		expect(h.last()).toMatchObject({ switching: false, displaySurface: 'browser', audio: 'active', state: 'live' });
		// the end watch stays on the held track
		video.end();
		await settle();
		expect(h.publisher.state).toBe('ended');
	});

	it('republishes a track that cannot swap in place, under the same stream name', async () => {
		const deps = fakeDeps();
		const [video] = screenCapture({ video: { noReplace: true } });
		const [next] = screenCapture({ label: 'second', video: { noReplace: true } });
		deps.captures.push([video], [next]);
		const h = await live({}, deps);
		await h.publisher.switchSource();
		expect(deps.room.log.slice(-2)).toEqual(['unpublish video stop=false', 'publish screen']);
		expect(video.stopped).toBe(true);
		expect(deps.room.publications[1].options.stream).toBe(h.publisher.streamName);
		next.end();
		await settle();
		expect(h.publisher.state).toBe('ended');
	});

	it.each([
		['sound to sound (in place)', true, true, false, [], 'active'],
		['sound to sound (republished)', true, true, true, ['unpublish audio stop=false', 'publish screen_audio'], 'active'],
		['sound to silence', true, false, false, ['unpublish audio stop=false'], 'unavailable'],
		['silence to sound', false, true, false, ['publish screen_audio'], 'active'],
		['silence to silence', false, false, false, [], 'unavailable']
	] as const)('replaces the audio: %s', async (_, before, after, noReplace, log, audio) => {
		const deps = fakeDeps();
		const first = screenCapture({ audio: before });
		const second = screenCapture({ audio: after, label: 'second' });
		if (first[1] && noReplace) delete first[1].replaceTrack;
		deps.captures.push(first, second);
		const h = await live({}, deps);
		const mark = deps.room.log.length;
		await h.publisher.switchSource();
		expect(deps.room.log.slice(mark)).toEqual(log);
		expect(h.last().audio).toBe(audio);
		if (before && (!after || noReplace)) expect(first[1].stopped).toBe(true);
	});

	it.each([
		['a dismissed picker leaves no error', new DOMException('x', 'AbortError'), null],
		['a failed capture shows its entry', named('NotReadableError'), captureErrorCatalogue['source-unreadable']],
		['a capture without video shows the unreadable entry', 'no-video', captureErrorCatalogue['source-unreadable']]
	] as const)('keeps the old source live: %s', async (_, failure, error) => {
		const deps = fakeDeps();
		const [video] = screenCapture();
		const silent = [new FakeTrack('audio', 'sound')];
		deps.captures.push([video], failure === 'no-video' ? silent : (failure as Error));
		const h = await live({}, deps);
		await h.publisher.switchSource();
		expect(h.last()).toMatchObject({ state: 'live', switching: false, error });
		expect(video.replaced).toEqual([]);
		if (failure === 'no-video') expect(silent[0].stopped).toBe(true);
		expect(deps.ended).toBe(0);
	});

	it.each(['video swap', 'video publish', 'audio publish'] as const)(
		'goes to the failure routine when the %s fails, and the new capture ends with the publisher',
		async (step) => {
			const deps = fakeDeps();
			const held = screenCapture({ audio: true, video: { noReplace: step === 'video publish' } });
			if (step === 'video swap') held[0].replaceTrack = async () => Promise.reject(named('TrackInvalidError'));
			if (step === 'audio publish') delete held[1].replaceTrack;
			const second = screenCapture({ audio: true, label: 'second' });
			deps.captures.push(held, second);
			const h = await live({}, deps);
			deps.room.failures[step === 'audio publish' ? 'publish-audio' : 'publish-video'] = named('TrackInvalidError');
			await h.publisher.switchSource();
			await settle();
			expect(h.last()).toMatchObject({ state: 'error', switching: false, error: captureErrorCatalogue.unknown });
			expect(second.map((t) => t.mediaStreamTrack.stopped)).toEqual([true, true]);
			expect(held.every((t) => t.mediaStreamTrack.stopped)).toBe(true);
			expect(deps.ended).toBe(1);
		}
	);
});
