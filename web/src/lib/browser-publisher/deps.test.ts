import { AudioPresets, Track } from 'livekit-client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetBrowserProfileCache } from '../browser';
import { buildCaptureOptions } from '../capture';
import type { PublisherConfig } from '../publisher/types';
import { agents, resetGlobals, useBrowser } from '../testing/globals';
import { defaultDeps } from './deps';

const config: PublisherConfig = {
	slug: 'a b/c',
	ownerSecret: 'owner-secret',
	livekitUrl: 'wss://media.example',
	mode: 'work',
	audioRequested: true
};

afterEach(() => {
	vi.useRealTimers();
	resetGlobals();
});

describe('the room, the sound options and the clock', () => {
	it('makes a new room without adaptive stream or dynacast that leaves with the page', () => {
		const deps = defaultDeps(config);
		const room = deps.createRoom() as unknown as { options: Record<string, unknown> };
		expect(room.options).toMatchObject({ adaptiveStream: false, dynacast: false, disconnectOnPageLeave: true });
		expect(deps.createRoom()).not.toBe(room);
	});

	it('publishes sound in stereo at the music preset of 128 kb/s, without DTX or RED', () => {
		const options = defaultDeps(config).audioPublishOptions();
		expect(options).toEqual({ audioPreset: AudioPresets.musicHighQualityStereo, forceStereo: true, dtx: false, red: false });
		expect(options.audioPreset).toEqual({ maxBitrate: 128_000 });
	});

	it('reads the time as Unix milliseconds', () => {
		vi.useFakeTimers({ now: 1_765_000_000_123 });
		expect(defaultDeps(config).now()).toBe(1_765_000_000_123);
	});
});

describe('the web service requests', () => {
	interface Sent {
		url: string;
		init: RequestInit;
	}
	let sent: Sent[];
	let answer: () => Response;
	beforeEach(() => {
		sent = [];
		answer = () => Response.json({ token: 'host-jwt' });
		vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
			sent.push({ url, init });
			return answer();
		});
	});

	it('asks for the host token with the owner secret as bearer, on a page-relative path', async () => {
		expect(await defaultDeps(config).fetchHostToken()).toBe('host-jwt');
		expect(sent).toEqual([
			{
				url: '/api/streams/a%20b%2Fc/host-token',
				init: { method: 'POST', headers: { authorization: 'Bearer owner-secret' } }
			}
		]);
	});

	it.each([
		['a refusal', () => new Response('{}', { status: 401 }), { error: 'host-token 401' }],
		['a server fault', () => new Response('', { status: 502 }), { error: 'host-token 502' }],
		['an answer without token', () => Response.json({}), { token: undefined }],
		['an answer with a token that is no text', () => Response.json({ token: 42 }), { token: undefined }],
		['an answer of null', () => Response.json(null), { token: undefined }]
	])('after %s the host token is %o', async (_, reply, outcome) => {
		answer = reply;
		const asked = defaultDeps(config).fetchHostToken();
		if ('error' in outcome) {
			const error = await asked.then(
				() => null,
				(e: unknown) => e as Error
			);
			// a plain error: the publisher shows its generic texts for it
			expect(error).toBeInstanceOf(Error);
			expect(error!.name).toBe('Error');
			expect(error!.message).toBe(outcome.error);
		} else {
			expect(await asked).toBe(outcome.token);
		}
	});

	it('sends the end notice with the same bearer and the keep-alive flag, and reads no answer', async () => {
		answer = () => new Response('not json', { status: 500 });
		await expect(defaultDeps(config).notifyEnded()).resolves.toBeUndefined();
		expect(sent).toEqual([
			{
				url: '/api/streams/a%20b%2Fc/end',
				init: { method: 'POST', headers: { authorization: 'Bearer owner-secret' }, keepalive: true }
			}
		]);
	});
});

// A media track as the browser's screen capture returns it, enough for the LiveKit client's wrapper.
class FakeMediaStreamTrack {
	contentHint = '';
	enabled = true;
	readyState = 'live';
	muted = false;
	stopped = false;
	readonly id: string;
	constructor(
		readonly kind: 'video' | 'audio',
		readonly label: string = kind
	) {
		this.id = `${kind}-${label}`;
	}
	getSettings() {
		return {};
	}
	getConstraints() {
		return {};
	}
	addEventListener() {}
	removeEventListener() {}
	stop() {
		this.stopped = true;
	}
}

class FakeMediaStream {
	constructor(readonly tracks: FakeMediaStreamTrack[] = []) {}
	getTracks() {
		return [...this.tracks];
	}
	getVideoTracks() {
		return this.tracks.filter((t) => t.kind === 'video');
	}
	getAudioTracks() {
		return this.tracks.filter((t) => t.kind === 'audio');
	}
	addTrack(track: FakeMediaStreamTrack) {
		this.tracks.push(track);
	}
	removeTrack(track: FakeMediaStreamTrack) {
		this.tracks.splice(this.tracks.indexOf(track), 1);
	}
}

describe('the screen capture', () => {
	let requests: unknown[];
	let granted: FakeMediaStreamTrack[];

	/** A browser of this agent whose screen capture grants `granted`. */
	function browser(userAgent: string, options: { brands?: string[]; getDisplayMedia?: boolean } = {}) {
		useBrowser(userAgent, { codecs: ['H264', 'VP8'], brands: options.brands });
		const navigator = globalThis.navigator as unknown as Record<string, unknown>;
		vi.stubGlobal('navigator', {
			...navigator,
			mediaDevices:
				options.getDisplayMedia === false
					? {}
					: {
							getDisplayMedia: async (request: unknown) => {
								requests.push(request);
								return new FakeMediaStream(granted);
							}
						}
		});
		vi.stubGlobal('MediaStream', FakeMediaStream);
		resetBrowserProfileCache();
	}

	beforeEach(() => {
		requests = [];
		granted = [new FakeMediaStreamTrack('video', 'screen')];
	});

	// What each engine's screen request carries, from the options of each mode.
	it.each([
		[
			'Chromium, work',
			agents.chrome,
			'work',
			{
				audio: true,
				video: { width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: 30 },
				selfBrowserSurface: 'exclude',
				surfaceSwitching: 'include',
				systemAudio: 'include'
			}
		],
		[
			'Chromium, gaming',
			agents.chrome,
			'gaming',
			{
				audio: true,
				video: { displaySurface: 'monitor', width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: 60 },
				selfBrowserSurface: 'exclude',
				surfaceSwitching: 'include',
				systemAudio: 'include'
			}
		],
		['Firefox, gaming', agents.firefox, 'gaming', { audio: false, video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: 60 } }],
		['Safari, work (maxima, not ideal sizes)', agents.safari, 'work', { audio: false, video: { width: { max: 1920 }, height: { max: 1080 }, frameRate: 30 } }]
	] as const)('in %s asks the browser for the mode\'s size and rate with that engine\'s options', async (_, agent, mode, request) => {
		browser(agent);
		await defaultDeps(config).captureScreen(buildCaptureOptions(mode, true));
		expect(requests).toEqual([request]);
	});

	it('asks for the plain video without a usable resolution and for no sound when none is asked', async () => {
		browser(agents.chrome);
		const capture = defaultDeps(config).captureScreen;
		await capture({ resolution: { width: 0, height: 720, frameRate: 30 }, audio: false });
		await capture({ video: { displaySurface: 'monitor' }, resolution: { width: 1280, height: 0, frameRate: 60 } } as never);
		expect(requests).toEqual([
			{ audio: false, video: true },
			{ audio: false, video: { displaySurface: 'monitor' } }
		]);
	});

	it('hands back the video as a screen-share track with its content hint, and the sound as screen-share audio', async () => {
		browser(agents.chrome);
		const video = new FakeMediaStreamTrack('video', 'screen');
		const sound = new FakeMediaStreamTrack('audio', 'tab');
		granted = [sound, video, new FakeMediaStreamTrack('audio', 'second')];
		const tracks = await defaultDeps(config).captureScreen(buildCaptureOptions('gaming', true));
		expect(tracks.map((t) => [t.kind, (t as unknown as { source: string }).source, t.mediaStreamTrack])).toEqual([
			['video', Track.Source.ScreenShare, video],
			['audio', Track.Source.ScreenShareAudio, sound]
		]);
		expect(video.contentHint).toBe('motion');
		for (const track of tracks) track.stop();
	});

	it('hands back only the video when the capture has no sound, and leaves the hint alone without one', async () => {
		browser(agents.firefox);
		const tracks = await defaultDeps(config).captureScreen({ resolution: { width: 1920, height: 1080, frameRate: 30 }, audio: false });
		expect(tracks.map((t) => (t as unknown as { source: string }).source)).toEqual([Track.Source.ScreenShare]);
		expect(granted[0].contentHint).toBe('');
		for (const track of tracks) track.stop();
	});

	it('fails with an error named DeviceUnsupportedError where the browser has no screen capture', async () => {
		browser(agents.chrome, { getDisplayMedia: false });
		const failure = await defaultDeps(config)
			.captureScreen(buildCaptureOptions('work', false))
			.then(
				() => null,
				(e: unknown) => e as Error
			);
		expect(failure?.name).toBe('DeviceUnsupportedError');
		expect(requests).toEqual([]);
	});

	it('passes the browser\'s own refusal through unchanged', async () => {
		browser(agents.chrome);
		const refusal = new DOMException('Permission denied', 'NotAllowedError');
		const devices = (globalThis.navigator as unknown as { mediaDevices: { getDisplayMedia: unknown } }).mediaDevices;
		devices.getDisplayMedia = async () => {
			throw refusal;
		};
		await expect(defaultDeps(config).captureScreen(buildCaptureOptions('work', false))).rejects.toBe(refusal);
	});
});
