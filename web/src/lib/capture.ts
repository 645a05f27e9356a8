// What the in-browser publisher asks of the browser at each step of a broadcast: the screen-capture
// request, the cap on an oversized capture, the publication options, the sender's encoding limits,
// and the user-facing record of a failed capture.

import { getBrowserProfile, pickVideoCodec } from './browser';
import { captureFloor, getQualityProfile, profileFrameRate, surfaceOptions, type Mode } from './profiles';
import type { FriendlyError } from './publisher/types';

export interface CaptureOptions {
	video?: { displaySurface: 'monitor' };
	contentHint?: string;
	selfBrowserSurface?: 'exclude';
	surfaceSwitching?: 'include';
	systemAudio?: 'include';
	resolution: { width: number; height: number; frameRate: number };
	audio: boolean;
}

export function buildCaptureOptions(mode: Mode, audioRequested: boolean): CaptureOptions {
	const browser = getBrowserProfile();
	const profile = getQualityProfile(mode);
	const options: Partial<CaptureOptions> = {};
	if (browser.captureSurfaceHints && profile.codecContent === 'motion') options.video = { displaySurface: 'monitor' };
	if (profile.capture.contentHint) options.contentHint = profile.capture.contentHint;
	if (browser.captureSurfaceHints) Object.assign(options, surfaceOptions);
	options.resolution = {
		width: profile.capture.resolution.width,
		height: profile.capture.resolution.height,
		frameRate: profileFrameRate(mode)
	};
	options.audio = audioRequested === true && browser.screenAudio;
	return options as CaptureOptions;
}

export interface PublishOptions {
	screenShareEncoding: { maxBitrate: number; maxFramerate: number; priority: 'high' };
	degradationPreference: 'maintain-resolution' | 'maintain-framerate';
	simulcast: boolean;
	videoCodec: string;
}

export function buildPublishOptions(mode: Mode, simulcast = false): PublishOptions {
	const profile = getQualityProfile(mode);
	return {
		screenShareEncoding: { ...profile.publish.screenShareEncoding },
		degradationPreference: profile.publish.degradationPreference,
		simulcast,
		videoCodec: pickVideoCodec(profile.codecContent)
	};
}

/** The parts of a MediaStreamTrack that the cap reads and writes. */
export interface ConstrainableTrack {
	getSettings?(): MediaTrackSettings & Record<string, unknown>;
	applyConstraints?(constraints: MediaTrackConstraints & Record<string, unknown>): Promise<void>;
}

export interface ConstraintResult {
	ok: boolean;
	settings: MediaTrackSettings & Record<string, unknown>;
}

function readSettings(track: ConstrainableTrack): MediaTrackSettings & Record<string, unknown> {
	try {
		return { ...(track.getSettings?.() ?? {}) };
	} catch {
		return {};
	}
}

const orZero = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export async function applyCaptureConstraints(track: ConstrainableTrack, mode: Mode): Promise<ConstraintResult> {
	const { width: W, height: H } = getQualityProfile(mode).capture.resolution;
	const F = profileFrameRate(mode);
	const granted = readSettings(track);
	// One frame per second of slack: browsers report 30.000x for a 30 fps capture.
	const oversized = orZero(granted.width) > W || orZero(granted.height) > H || orZero(granted.frameRate) > F + 1;
	if (oversized && typeof track.applyConstraints === 'function') {
		const constraints: MediaTrackConstraints & Record<string, unknown> = {
			width: { max: W },
			height: { max: H },
			frameRate: { max: F }
		};
		if (getBrowserProfile().resizeMode) constraints.resizeMode = 'crop-and-scale';
		try {
			await track.applyConstraints(constraints);
		} catch {
			// an over-constrained request leaves the capture as it was
		}
	}
	const settings = readSettings(track);
	return { ok: orZero(settings.height) >= captureFloor.height, settings };
}

/** The parts of an RTCRtpSender that the tuning reads and writes. */
export interface TunableSender {
	getParameters?(): RTCRtpSendParameters;
	setParameters?(parameters: RTCRtpSendParameters): Promise<void>;
}

type WritableEncoding = RTCRtpEncodingParameters & {
	networkPriority?: string;
	priority?: string;
	minBitrate?: number;
};

export async function tuneVideoSender(sender: TunableSender | null | undefined, mode: Mode): Promise<void> {
	if (!sender || typeof sender.getParameters !== 'function') return;
	let parameters: RTCRtpSendParameters & { degradationPreference?: string };
	try {
		parameters = sender.getParameters();
	} catch {
		return;
	}
	const first = parameters?.encodings?.[0] as WritableEncoding | undefined;
	if (!first) return;
	const browser = getBrowserProfile();
	const profile = getQualityProfile(mode);
	first.active = true;
	first.maxBitrate = profile.publish.screenShareEncoding.maxBitrate;
	first.maxFramerate = profileFrameRate(mode);
	if (profile.publish.degradationPreference === 'maintain-resolution') first.scaleResolutionDownBy = 1;
	first.networkPriority = 'high';
	first.priority = 'high';
	if (browser.minBitrate) first.minBitrate = profile.minBitrate;
	if (browser.degradationPreference) parameters.degradationPreference = profile.publish.degradationPreference;
	try {
		await sender.setParameters?.(parameters);
	} catch {
		// the sender keeps what it had
	}
}

export function describeGrantedQuality(settings: { width?: unknown; height?: unknown; frameRate?: unknown } | null | undefined): string | null {
	const width = orZero(settings?.width);
	const height = orZero(settings?.height);
	if (width === 0 || height === 0) return null;
	let text = `Seu navegador forneceu ${Math.round(width)}×${Math.round(height)}`;
	const rate = orZero(settings?.frameRate);
	if (rate !== 0) text += ` a ${Math.floor(rate + 0.5)} FPS`;
	return text;
}

export function isLimitingSurface(mode: Mode, surface: string | null | undefined): boolean {
	return getQualityProfile(mode).codecContent === 'motion' && (surface === 'window' || surface === 'browser');
}

export type CaptureErrorKind =
	| 'unsupported'
	| 'insecure-context'
	| 'dismissed'
	| 'no-source'
	| 'source-unreadable'
	| 'overconstrained'
	| 'unknown';

const entry = (title: string, detail: string, retryable: boolean, benign = false): FriendlyError =>
	Object.freeze({ title, detail, retryable, benign });

export const captureErrorCatalogue: Readonly<Record<CaptureErrorKind, FriendlyError>> = Object.freeze({
	unsupported: entry(
		'Navegador sem suporte a compartilhamento',
		'Use um navegador de desktop atualizado (Chrome, Edge, Opera ou Firefox).',
		false
	),
	'insecure-context': entry('Conexão não segura', 'A captura de tela exige HTTPS (ou localhost).', false),
	dismissed: entry(
		'Compartilhamento cancelado',
		'Você fechou o seletor. Clique em iniciar quando quiser tentar de novo.',
		true,
		true
	),
	'no-source': entry('Nenhuma fonte disponível', 'Não foi possível listar telas ou janelas para compartilhar.', true),
	'source-unreadable': entry(
		'A fonte ficou indisponível',
		'A tela ou janela escolhida não pôde ser capturada. Tente outra fonte.',
		true
	),
	overconstrained: entry(
		'Configuração não suportada',
		'O navegador não conseguiu atender à resolução pedida. Tente novamente.',
		true
	),
	unknown: entry(
		'Não foi possível iniciar a captura',
		'Ocorreu um erro inesperado ao acessar a tela. Tente novamente.',
		true
	)
});

const kindByName: Record<string, CaptureErrorKind> = {
	NotAllowedError: 'dismissed',
	NotFoundError: 'no-source',
	AbortError: 'dismissed',
	NotReadableError: 'source-unreadable',
	OverconstrainedError: 'overconstrained'
};

/** The name of an error object (DOMException included); any other thrown value has none. */
export function errorName(error: unknown): string {
	const isErrorObject =
		error instanceof Error || (typeof DOMException !== 'undefined' && error instanceof DOMException);
	return isErrorObject && typeof (error as { name?: unknown }).name === 'string' ? (error as Error).name : '';
}

export function classifyCaptureError(error: unknown): CaptureErrorKind {
	const name = errorName(error);
	return Object.prototype.hasOwnProperty.call(kindByName, name) ? kindByName[name] : 'unknown';
}

export function describeCaptureError(error: unknown): FriendlyError {
	return captureErrorCatalogue[classifyCaptureError(error)];
}
