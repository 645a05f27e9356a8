import { afterEach, describe, expect, it, vi } from 'vitest';
import {
	checkCaptureSupport,
	expectedFps,
	getQualityProfile,
	isFpsDowngraded,
	profileFrameRate,
	profileVideoCodec,
	qualityProfiles,
	supportsScreenAudio
} from './profiles';
import { agents, calibrate, resetGlobals, useBrowser, useLocalStorage } from './testing/globals';

afterEach(resetGlobals);

describe('qualityProfiles', () => {
	it('holds the two profiles as the pages show them', () => {
		expect(Object.keys(qualityProfiles)).toEqual(['work', 'gaming']);
		expect(getQualityProfile('work')).toMatchObject({
			label: 'Geral',
			summary: '1080p (mín. 720p), 30 FPS fixos, texto e vídeo nítidos',
			capture: { resolution: { width: 1920, height: 1080, frameRate: 30 }, contentHint: 'detail', systemAudio: 'include' },
			publish: { screenShareEncoding: { maxBitrate: 8_000_000, maxFramerate: 30 }, degradationPreference: 'maintain-resolution' },
			minBitrate: 1_800_000
		});
		expect(getQualityProfile('gaming')).toMatchObject({
			label: 'Jogos',
			capture: { resolution: { width: 1280, height: 720, frameRate: 60 }, contentHint: 'motion' },
			publish: { degradationPreference: 'maintain-framerate' },
			codecContent: 'motion',
			minFramerate: 60
		});
		expect(profileFrameRate('gaming')).toBe(60);
		expect(Object.isFrozen(qualityProfiles.work.capture.resolution)).toBe(true);
	});

	it('picks the codec of the profile\'s content class', () => {
		useBrowser(agents.chrome, { codecs: ['VP8', 'VP9', 'H264'] });
		expect(profileVideoCodec('work')).toBe('vp9');
		expect(profileVideoCodec('gaming')).toBe('h264');
	});
});

describe('expectedFps', () => {
	it.each([
		['Firefox gaming, no calibration', agents.firefox, 'gaming', undefined, 30, true],
		['Firefox gaming, calibrated 52', agents.firefox, 'gaming', 52, 52, true],
		['Chrome gaming, calibrated 75', agents.chrome, 'gaming', 75, 60, false],
		['Chrome gaming, no calibration', agents.chrome, 'gaming', undefined, 60, false],
		['Chrome work, no calibration', agents.chrome, 'work', undefined, 30, false],
		['Chrome work, calibrated 24', agents.chrome, 'work', 24, 24, true],
		['Safari work, calibrated 0', agents.safari, 'work', 0, 0, true]
	] as const)('%s → %s', (_, agent, mode, calibrated, fps, downgraded) => {
		useBrowser(agent);
		useLocalStorage();
		const brand = agent === agents.firefox ? 'firefox' : agent === agents.safari ? 'safari' : 'chrome';
		if (calibrated !== undefined) calibrate(brand, mode, calibrated);
		expect(expectedFps(mode)).toBe(fps);
		expect(isFpsDowngraded(mode)).toBe(downgraded);
	});

	it('ignores the calibration of another brand', () => {
		useBrowser(agents.chrome, { brands: ['Microsoft Edge', 'Chromium'] });
		useLocalStorage();
		calibrate('chrome', 'gaming', 20);
		expect(expectedFps('gaming')).toBe(60);
	});
});

describe('capture support', () => {
	it.each([
		['insecure even without getDisplayMedia', { isSecureContext: false }, {}, { supported: false, reason: 'insecure-context' }],
		['no mediaDevices', { isSecureContext: true }, {}, { supported: false, reason: 'unsupported' }],
		['getDisplayMedia not a function', { isSecureContext: true }, { mediaDevices: { getDisplayMedia: 1 } }, { supported: false, reason: 'unsupported' }],
		['supported', { isSecureContext: true }, { mediaDevices: { getDisplayMedia: () => {} } }, { supported: true }],
		['no window object', undefined, { mediaDevices: { getDisplayMedia: () => {} } }, { supported: true }]
	])('%s', (_, win, nav, result) => {
		vi.stubGlobal('window', win);
		vi.stubGlobal('navigator', { userAgent: agents.chrome, ...nav });
		expect(checkCaptureSupport()).toEqual(result);
	});

	it('reports system sound only on blink', () => {
		useBrowser(agents.chrome);
		expect(supportsScreenAudio()).toBe(true);
		useBrowser(agents.firefox);
		expect(supportsScreenAudio()).toBe(false);
	});
});
