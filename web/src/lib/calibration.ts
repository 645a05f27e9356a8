// What this browser really sustained in earlier broadcasts, kept in local storage per brand and mode.

import { getBrowserProfile } from './browser';
import type { StatsSample } from './stats';

export interface CalibrationRecord {
	engine: string;
	brand: string;
	mode: string;
	codec: string;
	achievedFps: number;
	achievedHeight: number;
	hardwareEncode: boolean | null;
	measuredAt: number;
}

export const CALIBRATION_KEY = 'vorlune:calibration:v1';
export const CALIBRATION_MAX_AGE_MS = 2_592_000_000;

type CalibrationMap = Record<string, CalibrationRecord>;

function storage(): Storage | undefined {
	return typeof localStorage === 'undefined' ? undefined : localStorage;
}

function readMap(): CalibrationMap {
	try {
		const store = storage();
		if (!store) return {};
		const textValue = store.getItem(CALIBRATION_KEY);
		if (!textValue) return {};
		const parsed: unknown = JSON.parse(textValue);
		if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
		return parsed as CalibrationMap;
	} catch {
		return {};
	}
}

function writeMap(map: CalibrationMap): void {
	try {
		storage()?.setItem(CALIBRATION_KEY, JSON.stringify(map));
	} catch {
		// quota exceeded or storage blocked: the measurement is simply not kept
	}
}

export function loadCalibration(mode: string, now: number = Date.now()): CalibrationRecord | null {
	const entry = readMap()[`${getBrowserProfile().brand}:${mode}`];
	if (!entry || typeof entry !== 'object') return null;
	if (now - entry.measuredAt > CALIBRATION_MAX_AGE_MS) return null;
	return entry;
}

export function saveCalibration(record: CalibrationRecord): void {
	const map = readMap();
	map[`${record.brand}:${record.mode}`] = record;
	writeMap(map);
}

export function calibratedFps(mode: string, now: number = Date.now()): number | null {
	return loadCalibration(mode, now)?.achievedFps ?? null;
}

const softwareEncoders = ['libvpx', 'openh264', 'libaom', 'ffmpeg', 'software'];
const hardwareEncoders = [
	'externalencoder',
	'mediafoundation',
	'videotoolbox',
	'vaapi',
	'nvenc',
	'qsv',
	'hardware',
	'amf'
];

export function classifyEncoder(name: string | null | undefined): boolean | null {
	if (!name) return null;
	const lower = name.toLowerCase();
	if (softwareEncoders.some((word) => lower.includes(word))) return false;
	if (hardwareEncoders.some((word) => lower.includes(word))) return true;
	return null;
}

export function median(values: readonly number[]): number {
	const sorted = [...values].sort((a, b) => a - b);
	const n = sorted.length;
	return n % 2 === 1 ? sorted[Math.floor(n / 2)] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

type CalibrationSample = Pick<StatsSample, 'fps' | 'height' | 'encoderImplementation'>;

const isNumber = (value: unknown): value is number => typeof value === 'number' && !Number.isNaN(value);

export class CalibrationRecorder {
	readonly #mode: string;
	readonly #codec: string;
	readonly #samples: CalibrationSample[] = [];
	#saved = false;

	constructor(mode: string, codec: string) {
		this.#mode = mode;
		this.#codec = codec;
	}

	get saved(): boolean {
		return this.#saved;
	}

	push(sample: CalibrationSample, now: number = Date.now()): CalibrationRecord | null {
		if (this.#saved) return null;
		this.#samples.push(sample);
		if (this.#samples.length < 7) return null;
		// The first two samples of a broadcast never count: the encoder is still ramping up.
		const window = this.#samples.slice(2);
		const fps = window.map((s) => s.fps).filter(isNumber);
		const heights = window.map((s) => s.height).filter(isNumber);
		if (fps.length === 0 || heights.length === 0) return null;
		const encoder = window.find((s) => typeof s.encoderImplementation === 'string' && s.encoderImplementation !== '');
		const profile = getBrowserProfile();
		const record: CalibrationRecord = {
			engine: profile.engine,
			brand: profile.brand,
			mode: this.#mode,
			codec: this.#codec,
			achievedFps: Math.round(median(fps)),
			achievedHeight: Math.round(median(heights)),
			hardwareEncode: classifyEncoder(encoder?.encoderImplementation),
			measuredAt: now
		};
		this.#saved = true;
		saveCalibration(record);
		return record;
	}
}
