// Texts the studio page works out from the current snapshot.

import type { TraceState } from '$lib/trace';
import { formatDuration, MISSING } from '$lib/format';
import type { StudioSnapshot } from '$lib/publisher/types';

export function isLive(snapshot: StudioSnapshot | undefined): boolean {
	return snapshot?.state === 'live' || snapshot?.state === 'reconnecting';
}

export function traceState(snapshot: StudioSnapshot | undefined): TraceState {
	switch (snapshot?.state) {
		case 'live':
			return 'live';
		case 'reconnecting':
			return 'reconnecting';
		case 'ended':
		case 'error':
			return 'ended';
		case 'ready':
		case 'connecting':
		case 'publishing':
		case 'choosing-source':
			return 'ready';
		default:
			return 'idle';
	}
}

export function durationText(liveSince: number | null | undefined, clock: number): string {
	if (!liveSince) return '00:00';
	return formatDuration((clock - liveSince) / 1000);
}

export function audioText(audio: string | undefined): string {
	if (audio === 'active') return 'Ativo';
	if (audio === 'unavailable') return 'Indisponível';
	return 'Desligado';
}

export function codecText(codec: string | null | undefined): string {
	return codec ? codec.toUpperCase() : MISSING;
}

export function surfaceText(surface: string | null | undefined): string {
	if (!surface) return MISSING;
	if (surface === 'monitor') return 'Monitor';
	if (surface === 'window') return 'Janela';
	if (surface === 'browser') return 'Aba';
	return surface;
}

export function viewerLink(slug: string, desktop: boolean, appUrl: string, origin: string): string {
	return `${desktop ? appUrl : origin}/s/${encodeURIComponent(slug)}`;
}
