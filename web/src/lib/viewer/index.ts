// The viewer session with its default outside operations: the web service's two requests on
// page-relative paths and a LiveKit room. The page imports this module on demand only, so that the
// LiveKit client is never part of the page's own code.

import { Room } from 'livekit-client';
import { BrowserViewer, ViewerTokenError, type ViewerConfig, type ViewerRoom } from './session';

export * from './session';

function streamPath(slug: string): string {
	return `/api/streams/${encodeURIComponent(slug)}`;
}

export function createBrowserViewer(config: ViewerConfig): BrowserViewer {
	return new BrowserViewer(config, {
		// The client's defaults otherwise; among them, the room leaves by itself when the page unloads.
		createRoom: () => new Room({ adaptiveStream: false, dynacast: false }) as unknown as ViewerRoom,
		async fetchPublicStream() {
			const response = await fetch(streamPath(config.slug));
			if (!response.ok) throw new Error(`stream ${response.status}`);
			return response.json();
		},
		async fetchViewerToken() {
			const response = await fetch(`${streamPath(config.slug)}/viewer-token`, { method: 'POST' });
			if (!response.ok) throw new ViewerTokenError(response.status);
			const body = (await response.json()) as { token?: unknown } | null;
			if (typeof body?.token !== 'string' || body.token === '') throw new Error('the viewer-token answer has no token');
			return body.token;
		}
	});
}
