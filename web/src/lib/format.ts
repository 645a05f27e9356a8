// Short display texts for durations and stream statistics.

export const MISSING = '\u2014';

type Maybe = number | null | undefined;

function present(value: Maybe): value is number {
	return typeof value === 'number' && Number.isFinite(value);
}

// Halves go up (2.5 → 3); Math.round does exactly that.
function whole(value: number): string {
	return String(Math.round(value) || 0);
}

// toFixed takes the exact binary value and, on a tie, the larger neighbour (1.25 → "1.3").
function oneDecimal(value: number): string {
	return value.toFixed(1);
}

export function formatDuration(seconds: number): string {
	const t = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
	const h = Math.floor(t / 3600);
	const m = Math.floor((t % 3600) / 60);
	const s = t % 60;
	const mm = String(m).padStart(2, '0');
	const ss = String(s).padStart(2, '0');
	return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

export function formatBitrate(kbps: Maybe): string {
	if (!present(kbps)) return MISSING;
	if (kbps >= 1000) return `${oneDecimal(kbps / 1000)} Mbps`;
	return `${whole(kbps)} kbps`;
}

export function formatFps(fps: Maybe): string {
	return present(fps) ? whole(fps) : MISSING;
}

export function formatResolution(width: Maybe, height: Maybe): string {
	if (!present(width) || !present(height) || width === 0 || height === 0) return MISSING;
	return `${width}\u00d7${height}`;
}

export function formatRtt(ms: Maybe): string {
	return present(ms) ? `${whole(ms)} ms` : MISSING;
}

export function formatLoss(ratio: Maybe): string {
	return present(ratio) ? `${oneDecimal(ratio * 100)}%` : MISSING;
}

export function describeQualityLimitation(reason: string | null | undefined): string | undefined {
	if (reason === 'bandwidth') return 'Reduzindo qualidade por limite de banda';
	if (reason === 'cpu') return 'Reduzindo qualidade por carga da CPU';
	return undefined;
}
