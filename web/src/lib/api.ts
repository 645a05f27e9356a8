// The web service's stream requests that the home and studio pages send.

import type { Mode } from './profiles';

export interface CreatedStream {
	slug: string;
	ownerSecret: string;
}

export type CreateOutcome =
	| { ok: true; stream: CreatedStream }
	| { ok: false; status: number };

/** Throws on a network failure or an answer that is not JSON; the caller tells these apart. */
export async function createStream(
	appUrl: string,
	body: { mode: Mode; audioRequested: boolean },
	fetchFn: typeof fetch = fetch
): Promise<CreateOutcome> {
	const response = await fetchFn(`${appUrl}/api/streams`, {
		method: 'POST',
		headers: { 'content-type': 'application/json' },
		body: JSON.stringify({ mode: body.mode, audioRequested: body.audioRequested })
	});
	if (!response.ok) return { ok: false, status: response.status };
	const data = (await response.json()) as Partial<CreatedStream> | null;
	// Without both the page could neither reach the studio nor control the stream.
	if (typeof data?.slug !== 'string' || data.slug === '' || typeof data.ownerSecret !== 'string') {
		throw new Error('the create answer lacks slug or ownerSecret');
	}
	return { ok: true, stream: { slug: data.slug, ownerSecret: data.ownerSecret } };
}

export interface StreamRecord {
	mode: Mode;
	audioRequested: boolean;
	[key: string]: unknown;
}

/** Any failure (network, status, a body that is not a JSON object) reads as "not found". */
export async function readStreamRecord(
	appUrl: string,
	slug: string,
	fetchFn: typeof fetch = fetch
): Promise<StreamRecord | null> {
	try {
		const response = await fetchFn(`${appUrl}/api/streams/${encodeURIComponent(slug)}`);
		if (!response.ok) return null;
		const data: unknown = await response.json();
		if (data === null || typeof data !== 'object' || Array.isArray(data)) return null;
		return data as StreamRecord;
	} catch {
		return null;
	}
}
