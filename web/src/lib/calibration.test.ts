import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	CALIBRATION_KEY,
	CalibrationRecorder,
	calibratedFps,
	classifyEncoder,
	loadCalibration,
	saveCalibration,
	type CalibrationRecord
} from './calibration';
import { agents, MemoryStorage, resetGlobals, useBrowser, useLocalStorage } from './testing/globals';

const NOW = 1_800_000_000_000;
const DAYS_30 = 2_592_000_000;

function record(over: Partial<CalibrationRecord> = {}): CalibrationRecord {
	return {
		engine: 'blink',
		brand: 'chrome',
		mode: 'gaming',
		codec: 'h264',
		achievedFps: 52,
		achievedHeight: 720,
		hardwareEncode: true,
		measuredAt: NOW,
		...over
	};
}

beforeEach(() => useBrowser(agents.chrome));
afterEach(resetGlobals);

describe('calibration map', () => {
	it('keeps a record exactly 30 days old and ignores one a millisecond older without removing it', () => {
		const storage = useLocalStorage();
		saveCalibration(record({ measuredAt: NOW - DAYS_30 }));
		expect(loadCalibration('gaming', NOW)?.achievedFps).toBe(52);
		expect(loadCalibration('gaming', NOW + 1)).toBeNull();
		expect(calibratedFps('gaming', NOW + 1)).toBeNull();
		expect(JSON.parse(storage.getItem(CALIBRATION_KEY)!)['chrome:gaming']).toBeDefined();
	});

	it('stores brands of one engine apart and replaces only the same brand and mode', () => {
		const storage = useLocalStorage();
		saveCalibration(record({ brand: 'chrome', achievedFps: 40 }));
		saveCalibration(record({ brand: 'edge', achievedFps: 50 }));
		saveCalibration(record({ brand: 'chrome', mode: 'work', achievedFps: 30 }));
		saveCalibration(record({ brand: 'chrome', achievedFps: 45 }));
		const map = JSON.parse(storage.getItem(CALIBRATION_KEY)!);
		expect(Object.keys(map).sort()).toEqual(['chrome:gaming', 'chrome:work', 'edge:gaming']);
		expect(calibratedFps('gaming', NOW)).toBe(45);
	});

	it.each(['[1,2]', '42', 'null', '"text"', 'true', '{not json', ''])(
		'reads stored text %j as an empty map, and the next save replaces it',
		(stored) => {
			const storage = useLocalStorage();
			storage.setItem(CALIBRATION_KEY, stored);
			expect(loadCalibration('gaming', NOW)).toBeNull();
			saveCalibration(record());
			expect(Object.keys(JSON.parse(storage.getItem(CALIBRATION_KEY)!))).toEqual(['chrome:gaming']);
		}
	);

	it('falls back silently when storage is missing or throws', () => {
		vi.stubGlobal('localStorage', undefined);
		expect(loadCalibration('gaming', NOW)).toBeNull();
		expect(() => saveCalibration(record())).not.toThrow();

		const throwing = new MemoryStorage();
		throwing.getItem = () => {
			throw new DOMException('denied', 'SecurityError');
		};
		throwing.setItem = () => {
			throw new DOMException('full', 'QuotaExceededError');
		};
		useLocalStorage(throwing);
		expect(loadCalibration('gaming', NOW)).toBeNull();
		expect(() => saveCalibration(record())).not.toThrow();
	});
});

describe('classifyEncoder', () => {
	it.each([
		['ExternalEncoder', true],
		['EXTERNALENCODER (nvenc)', true],
		['libvpx', false],
		['SimulcastEncoderAdapter (libvpx, ExternalEncoder)', false],
		['OpenH264', false],
		['VideoToolbox', true],
		['', null],
		[undefined, null],
		['mystery', null]
	])('%j → %s', (name, result) => {
		expect(classifyEncoder(name)).toBe(result);
	});
});

describe('CalibrationRecorder', () => {
	const at = (fps?: number, height?: number, encoderImplementation?: string) => ({ fps, height, encoderImplementation });

	it('makes its record on the seventh push from samples 3 to 7, once', () => {
		const storage = useLocalStorage();
		const recorder = new CalibrationRecorder('gaming', 'h264');
		const samples = [at(5, 100), at(6, 200, 'libvpx'), at(29, 720), at(30, 720, ''), at(31, 719, 'ExternalEncoder'), at(60, 720), at(60, 721)];
		const results = samples.map((s) => recorder.push(s, NOW));
		expect(results.slice(0, 6)).toEqual([null, null, null, null, null, null]);
		expect(results[6]).toEqual({
			engine: 'blink',
			brand: 'chrome',
			mode: 'gaming',
			codec: 'h264',
			achievedFps: 31,
			achievedHeight: 720,
			hardwareEncode: true,
			measuredAt: NOW
		});
		expect(recorder.saved).toBe(true);
		const stored = storage.getItem(CALIBRATION_KEY);
		expect(recorder.push(at(1, 1), NOW + 5)).toBeNull();
		expect(storage.getItem(CALIBRATION_KEY)).toBe(stored);
	});

	it('waits for a numeric height and then uses the longer window', () => {
		useLocalStorage();
		const recorder = new CalibrationRecorder('work', 'vp9');
		const pushes = [at(1), at(2), at(28), at(29), at(30), at(31), at(32)].map((s) => recorder.push(s, NOW));
		expect(pushes.every((r) => r === null)).toBe(true);
		const made = recorder.push(at(33, 1080), NOW);
		expect(made).toMatchObject({ achievedFps: 31, achievedHeight: 1080, hardwareEncode: null, mode: 'work', codec: 'vp9' });
	});

	it('returns and keeps its record even when storage refuses it', () => {
		const storage = new MemoryStorage();
		storage.setItem = () => {
			throw new DOMException('full', 'QuotaExceededError');
		};
		useLocalStorage(storage);
		const recorder = new CalibrationRecorder('gaming', 'h264');
		let made: CalibrationRecord | null = null;
		for (let i = 0; i < 7; i++) made = recorder.push(at(60, 720), NOW);
		expect(made?.achievedFps).toBe(60);
		expect(recorder.saved).toBe(true);
	});
});
