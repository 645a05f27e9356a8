// The two quality profiles and what each will really give in the running browser.

import { getBrowserProfile, pickVideoCodec } from './browser';
import { calibratedFps } from './calibration';

export type Mode = 'work' | 'gaming';

export const surfaceOptions = Object.freeze({
	selfBrowserSurface: 'exclude',
	surfaceSwitching: 'include',
	systemAudio: 'include'
} as const);

export const captureFloor = Object.freeze({ width: 1280, height: 720 });

export interface QualityProfile {
	mode: Mode;
	label: string;
	summary: string;
	capture: {
		selfBrowserSurface: 'exclude';
		surfaceSwitching: 'include';
		systemAudio: 'include';
		resolution: { width: number; height: number; frameRate: number };
		contentHint: string;
	};
	publish: {
		screenShareEncoding: { maxBitrate: number; maxFramerate: number; priority: 'high' };
		degradationPreference: 'maintain-resolution' | 'maintain-framerate';
		simulcast: boolean;
	};
	codecContent: 'text' | 'motion';
	minFramerate: number;
	minBitrate: number;
}

function deepFreeze<T>(value: T): T {
	if (value && typeof value === 'object') {
		for (const inner of Object.values(value)) deepFreeze(inner);
		Object.freeze(value);
	}
	return value;
}

export const qualityProfiles: Readonly<Record<Mode, QualityProfile>> = deepFreeze({
	work: {
		mode: 'work',
		label: 'Geral',
		summary: '1080p (mín. 720p), 30 FPS fixos, texto e vídeo nítidos',
		capture: {
			...surfaceOptions,
			resolution: { width: 1920, height: 1080, frameRate: 30 },
			contentHint: 'detail'
		},
		publish: {
			screenShareEncoding: { maxBitrate: 8_000_000, maxFramerate: 30, priority: 'high' },
			degradationPreference: 'maintain-resolution',
			simulcast: false
		},
		codecContent: 'text',
		minFramerate: 30,
		minBitrate: 1_800_000
	},
	gaming: {
		mode: 'gaming',
		label: 'Jogos',
		summary: '720p, 60 FPS fixos, movimento fluido',
		capture: {
			...surfaceOptions,
			resolution: { width: 1280, height: 720, frameRate: 60 },
			contentHint: 'motion'
		},
		publish: {
			screenShareEncoding: { maxBitrate: 8_000_000, maxFramerate: 60, priority: 'high' },
			degradationPreference: 'maintain-framerate',
			simulcast: false
		},
		codecContent: 'motion',
		minFramerate: 60,
		minBitrate: 3_000_000
	}
});

export function getQualityProfile(mode: Mode): QualityProfile {
	return qualityProfiles[mode];
}

export function profileFrameRate(mode: Mode): number {
	return getQualityProfile(mode)?.capture.resolution.frameRate ?? 30;
}

export function profileDegradation(mode: Mode): string {
	return getQualityProfile(mode)?.publish.degradationPreference ?? 'maintain-resolution';
}

export function profileVideoCodec(mode: Mode): string {
	return pickVideoCodec(getQualityProfile(mode).codecContent);
}

export function expectedFps(mode: Mode): number {
	const target = profileFrameRate(mode);
	const calibrated = calibratedFps(mode);
	return Math.min(target, calibrated ?? getBrowserProfile().assumedMaxCaptureFps);
}

export function isFpsDowngraded(mode: Mode): boolean {
	return expectedFps(mode) < getQualityProfile(mode).minFramerate;
}

export function supportsScreenAudio(): boolean {
	return getBrowserProfile().screenAudio;
}

export type CaptureSupport = { supported: true } | { supported: false; reason: 'insecure-context' | 'unsupported' };

export function checkCaptureSupport(): CaptureSupport {
	if (typeof window !== 'undefined' && window.isSecureContext === false) {
		return { supported: false, reason: 'insecure-context' };
	}
	const devices = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
	if (typeof devices?.getDisplayMedia !== 'function') return { supported: false, reason: 'unsupported' };
	return { supported: true };
}
