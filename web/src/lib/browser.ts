// Which browser this is and what its engine can do for capture, encoding, statistics and playback.

export type Engine = 'blink' | 'gecko' | 'webkit' | 'unknown';

export interface BrowserIdentity {
	engine: Engine;
	brand: string;
	label: string;
}

export interface BrowserProfile {
	engine: Engine;
	codecPreference: { text: string[]; motion: string[] };
	screenAudio: boolean;
	degradationPreference: boolean;
	minBitrate: boolean;
	resizeMode: boolean;
	captureSurfaceHints: boolean;
	assumedMaxCaptureFps: number;
	jitterBufferTarget: boolean;
	statsQualityLimitationReason: boolean;
	statsEncoderImplementation: boolean;
	brand: string;
	label: string;
}

type EngineRow = Omit<BrowserProfile, 'brand' | 'label'>;

function row(engine: Engine, text: string[], motion: string[], capable: boolean, fps: number): EngineRow {
	return {
		engine,
		codecPreference: { text, motion },
		screenAudio: capable,
		degradationPreference: capable,
		minBitrate: capable,
		resizeMode: capable,
		captureSurfaceHints: capable,
		assumedMaxCaptureFps: fps,
		jitterBufferTarget: capable,
		statsQualityLimitationReason: capable,
		statsEncoderImplementation: capable
	};
}

const engineRows: Record<Engine, () => EngineRow> = {
	blink: () => row('blink', ['vp9', 'av1', 'h264', 'vp8'], ['h264', 'av1', 'vp9', 'vp8'], true, 60),
	gecko: () => row('gecko', ['vp9', 'vp8', 'h264'], ['vp8', 'h264'], false, 30),
	webkit: () => row('webkit', ['h264'], ['h264'], false, 30),
	unknown: () => row('unknown', ['vp9', 'vp8', 'h264'], ['vp8', 'h264'], false, 30)
};

export interface BrandEntry {
	brand?: unknown;
}

export function detectBrowser(userAgent: string, brands: readonly BrandEntry[] = []): BrowserIdentity {
	const agent = userAgent.toLowerCase();
	const brandTexts = brands.map((b) => (typeof b?.brand === 'string' ? b.brand.toLowerCase() : ''));
	const present = (word: string) => agent.includes(word) || brandTexts.some((b) => b.includes(word));

	if (agent.includes('firefox/') || agent.includes('gecko/'))
		return { engine: 'gecko', brand: 'firefox', label: 'Firefox / Zen' };
	if (present('edg')) return { engine: 'blink', brand: 'edge', label: 'Edge' };
	if (present('opr') || present('opera')) return { engine: 'blink', brand: 'opera', label: 'Opera' };
	if (present('chrom')) return { engine: 'blink', brand: 'chrome', label: 'Chrome' };
	if (agent.includes('safari/')) return { engine: 'webkit', brand: 'safari', label: 'Safari' };
	return { engine: 'unknown', brand: 'unknown', label: 'Navegador desconhecido' };
}

let cached: BrowserProfile | undefined;

export function getBrowserProfile(): BrowserProfile {
	if (cached) return cached;
	if (typeof navigator === 'undefined') {
		return { ...engineRows.unknown(), brand: 'unknown', label: 'Navegador desconhecido' };
	}
	const hints = (navigator as Navigator & { userAgentData?: { brands?: BrandEntry[] } }).userAgentData;
	const identity = detectBrowser(navigator.userAgent ?? '', hints?.brands ?? []);
	cached = { ...engineRows[identity.engine](), engine: identity.engine, brand: identity.brand, label: identity.label };
	return cached;
}

/** Forgets the detected profile; for tests that change the navigator. */
export function resetBrowserProfileCache(): void {
	cached = undefined;
}

function sendableVideoCodecs(): Set<string> {
	const sender = (globalThis as { RTCRtpSender?: { getCapabilities?: (kind: string) => unknown } }).RTCRtpSender;
	if (typeof sender?.getCapabilities !== 'function') return new Set();
	const caps = sender.getCapabilities('video') as { codecs?: { mimeType?: unknown }[] } | null;
	const codecs = caps?.codecs ?? [];
	return new Set(
		codecs
			.map((c) => (typeof c?.mimeType === 'string' ? c.mimeType.toLowerCase().replace('video/', '') : ''))
			.filter(Boolean)
	);
}

export function pickVideoCodec(content: 'text' | 'motion' = 'motion'): string {
	const sendable = sendableVideoCodecs();
	if (sendable.size === 0) return 'vp8';
	const preference = getBrowserProfile().codecPreference[content] ?? [];
	return preference.find((name) => sendable.has(name)) ?? 'vp8';
}
