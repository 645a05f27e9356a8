import { describe, expect, it } from 'vitest';
import {
	describeQualityLimitation,
	formatBitrate,
	formatDuration,
	formatFps,
	formatLoss,
	formatResolution,
	formatRtt
} from './format';

const DASH = '\u2014';

describe('formatDuration', () => {
	it.each([
		[0, '00:00'],
		[59.99, '00:59'],
		[61, '01:01'],
		[3599, '59:59'],
		[3600, '1:00:00'],
		[36000, '10:00:00'],
		[25 * 3600, '25:00:00'],
		[3725, '1:02:05'],
		[-5, '00:00'],
		[Number.NaN, '00:00']
	])('%s s → %s', (seconds, text) => {
		expect(formatDuration(seconds)).toBe(text);
	});
});

describe('number formatters', () => {
	it.each([
		[0, '0 kbps'],
		[999.4, '999 kbps'],
		[999.5, '1000 kbps'],
		[1000, '1.0 Mbps'],
		[1250, '1.3 Mbps'],
		[8000, '8.0 Mbps'],
		[1050, '1.1 Mbps'],
		[undefined, DASH],
		[null, DASH]
	])('formatBitrate(%s) → %s', (kbps, text) => {
		expect(formatBitrate(kbps)).toBe(text);
	});

	it.each([
		[formatFps(29.5), '30'],
		[formatFps(0), '0'],
		[formatFps(2.5), '3'],
		[formatFps(undefined), DASH],
		[formatRtt(12.4), '12 ms'],
		[formatRtt(0), '0 ms'],
		[formatRtt(undefined), DASH],
		[formatLoss(0), '0.0%'],
		[formatLoss(0.0123), '1.2%'],
		[formatLoss(1), '100.0%'],
		[formatLoss(undefined), DASH]
	])('%s is %s', (actual, expected) => {
		expect(actual).toBe(expected);
	});

	it.each([
		[1920, 1080, '1920\u00d71080'],
		[0, 1080, DASH],
		[1920, undefined, DASH],
		[1920, 0, DASH],
		[undefined, undefined, DASH]
	])('formatResolution(%s, %s) → %s', (w, h, text) => {
		expect(formatResolution(w, h)).toBe(text);
	});
});

describe('describeQualityLimitation', () => {
	it.each([
		['bandwidth', 'Reduzindo qualidade por limite de banda'],
		['cpu', 'Reduzindo qualidade por carga da CPU'],
		['none', undefined],
		['other', undefined],
		['CPU', undefined],
		[undefined, undefined]
	])('%s → %s', (reason, text) => {
		expect(describeQualityLimitation(reason)).toBe(text);
	});
});
