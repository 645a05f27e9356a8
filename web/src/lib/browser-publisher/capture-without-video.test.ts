// A screen capture that yields sound but no picture, through the real capture step: the host reads the
// catalogue's unreadable-source entry, at the start and at a switch, and the sound is not left running.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { captureErrorCatalogue } from '../capture';
import { agents, resetGlobals, useBrowser, useLocalStorage } from '../testing/globals';
import { fakeDeps, publisherConfig as config, screenCapture } from '../testing/publisher-fakes';
import { captureScreen } from './deps';
import { BrowserPublisher } from './publisher';


/** getDisplayMedia answering with one sound track and no video; the sound's stops are counted. */
function soundOnlyScreen() {
	const sound = { kind: 'audio', stops: 0, stop: () => sound.stops++ };
	const stream = { getVideoTracks: () => [], getAudioTracks: () => [sound], getTracks: () => [sound] };
	vi.stubGlobal('navigator', { ...navigator, mediaDevices: { getDisplayMedia: vi.fn(async () => stream) } });
	return sound;
}

beforeEach(() => {
	useBrowser(agents.chrome, { codecs: ['H264', 'VP8', 'VP9'] });
	useLocalStorage();
});
afterEach(() => resetGlobals());

describe('a capture without a video track', () => {
	it('at the start ends in error with the unreadable-source entry and stops the sound', async () => {
		const sound = soundOnlyScreen();
		const deps = fakeDeps({ captureScreen });
		const publisher = new BrowserPublisher(config, deps);
		await publisher.prepare();
		await publisher.start();
		expect(publisher.getSnapshot()).toMatchObject({ state: 'error', error: captureErrorCatalogue['source-unreadable'] });
		expect(sound.stops).toBe(1);
		expect(deps.room.log).toEqual(['prepare wss://media.example host-jwt']);
	});

	it('at a switch shows the unreadable-source entry, stops the sound and keeps the old source live', async () => {
		const deps = fakeDeps();
		const [video] = screenCapture();
		deps.captures.push([video]);
		const publisher = new BrowserPublisher(config, deps);
		await publisher.prepare();
		await publisher.start();
		const sound = soundOnlyScreen();
		deps.captureScreen = captureScreen;
		await publisher.switchSource();
		expect(publisher.getSnapshot()).toMatchObject({
			state: 'live',
			switching: false,
			error: captureErrorCatalogue['source-unreadable']
		});
		expect(sound.stops).toBe(1);
		expect(video.replaced).toEqual([]);
	});
});
