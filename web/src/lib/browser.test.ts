import { afterEach, describe, expect, it, vi } from 'vitest';
import { detectBrowser, getBrowserProfile, pickVideoCodec } from './browser';
import { agents, resetGlobals, useBrowser } from './testing/globals';

afterEach(resetGlobals);

const brands = (...names: string[]) => names.map((brand) => ({ brand }));

describe('detectBrowser', () => {
	it.each([
		['Firefox agent, Chromium brands', agents.firefox, brands('Chromium'), 'gecko', 'firefox', 'Firefox / Zen'],
		['Edge by client hints', agents.chrome, brands('Microsoft Edge', 'Chromium', 'Not=A?Brand'), 'blink', 'edge', 'Edge'],
		['Edge agent', agents.edge, [], 'blink', 'edge', 'Edge'],
		['OPR agent naming Chrome and Safari', agents.opera, [], 'blink', 'opera', 'Opera'],
		['Opera by client hints', agents.chrome, brands('Opera', 'Chromium'), 'blink', 'opera', 'Opera'],
		['Chrome', agents.chrome, brands('Google Chrome', 'Chromium'), 'blink', 'chrome', 'Chrome'],
		[
			'iOS with CriOS and Safari/',
			'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/126.0 Mobile/15E148 Safari/604.1',
			[],
			'webkit',
			'safari',
			'Safari'
		],
		[
			'EdgiOS',
			'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 EdgiOS/126.0 Mobile/15E148 Safari/605.1.15',
			[],
			'blink',
			'edge',
			'Edge'
		],
		['Safari', agents.safari, [], 'webkit', 'safari', 'Safari'],
		['WebKitGTK (the desktop window)', agents.webkitgtk, [], 'webkit', 'safari', 'Safari'],
		['bare Mozilla/5.0', 'Mozilla/5.0', [], 'unknown', 'unknown', 'Navegador desconhecido'],
		['brand entries without text', 'Mozilla/5.0', [{}, { brand: 7 }], 'unknown', 'unknown', 'Navegador desconhecido']
	])('%s', (_, agent, brandList, engine, brand, label) => {
		expect(detectBrowser(agent, brandList)).toEqual({ engine, brand, label });
	});
});

describe('getBrowserProfile', () => {
	it('copies the engine row and keeps the first result for the life of the page', () => {
		useBrowser(agents.firefox);
		const first = getBrowserProfile();
		expect(first).toMatchObject({
			engine: 'gecko',
			brand: 'firefox',
			label: 'Firefox / Zen',
			codecPreference: { text: ['vp9', 'vp8', 'h264'], motion: ['vp8', 'h264'] },
			screenAudio: false,
			assumedMaxCaptureFps: 30
		});
		expect(getBrowserProfile()).toBe(first);
	});

	it('gives the unknown row without caching it when there is no navigator', () => {
		vi.stubGlobal('navigator', undefined);
		expect(getBrowserProfile()).toMatchObject({ engine: 'unknown', brand: 'unknown', label: 'Navegador desconhecido' });
		vi.stubGlobal('navigator', { userAgent: agents.chrome });
		expect(getBrowserProfile().brand).toBe('chrome');
	});

	it('gives the unknown row with gecko values for an unknown agent', () => {
		useBrowser('Mozilla/5.0');
		const { engine, brand, label, ...rest } = getBrowserProfile();
		useBrowser(agents.firefox);
		const { engine: _e, brand: _b, label: _l, ...gecko } = getBrowserProfile();
		expect([engine, brand, label]).toEqual(['unknown', 'unknown', 'Navegador desconhecido']);
		expect(rest).toEqual(gecko);
	});

	it('has every capability on blink', () => {
		useBrowser(agents.chrome);
		expect(getBrowserProfile()).toMatchObject({
			screenAudio: true,
			degradationPreference: true,
			minBitrate: true,
			resizeMode: true,
			captureSurfaceHints: true,
			jitterBufferTarget: true,
			statsQualityLimitationReason: true,
			statsEncoderImplementation: true,
			assumedMaxCaptureFps: 60
		});
	});
});

describe('pickVideoCodec', () => {
	it.each([
		['blink without AV1, text', agents.chrome, ['VP8', 'VP9', 'H264', 'rtx'], 'text', 'vp9'],
		['blink without AV1, motion', agents.chrome, ['VP8', 'VP9', 'H264'], 'motion', 'h264'],
		['webkit without H264', agents.safari, ['VP8', 'VP9'], 'text', 'vp8'],
		['gecko motion with VP8', agents.firefox, ['H264', 'VP8'], 'motion', 'vp8'],
		['no capabilities query', agents.chrome, undefined, 'text', 'vp8'],
		['a null answer', agents.chrome, null, 'text', 'vp8'],
		['no codecs at all', agents.chrome, [], 'motion', 'vp8']
	])('%s → %s', (_, agent, codecs, content, codec) => {
		useBrowser(agent, { codecs });
		expect(pickVideoCodec(content as 'text' | 'motion')).toBe(codec);
	});

	it('defaults to the motion list', () => {
		useBrowser(agents.chrome, { codecs: ['VP9', 'H264'] });
		expect(pickVideoCodec()).toBe('h264');
	});
});
