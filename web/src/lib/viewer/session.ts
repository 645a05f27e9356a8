// One viewer's session for one stream: reads the record, gets a viewer token, joins the room as a
// participant that only receives and hands every change to the page as a fresh snapshot. Nothing
// here fails towards the caller: every failure becomes a state, and where the page shows one, a text.

import { getBrowserProfile } from '../browser';
import { viewerMachine } from '../machines';
import { ListenerSet } from '../publisher/types';
import { startStatsSampler, type StatsReportLike, type StatsSample, type StatsSampler } from '../stats';

export type ViewerState =
	| 'loading'
	| 'waiting'
	| 'connecting'
	| 'live'
	| 'reconnecting'
	| 'ended'
	| 'unavailable'
	| 'error';

/** What the session uses of a remote track of the LiveKit client. */
export interface ViewerTrack {
	readonly source: string;
	readonly kind: string;
	readonly receiver?: unknown;
	attach(element: HTMLMediaElement): unknown;
	detach(): unknown;
	getRTCStatsReport?: () => Promise<StatsReportLike | null | undefined>;
}

type Handler = (...args: never[]) => void;

/** What the session reads of the remote participant whose subscription failed. */
export interface ViewerParticipant {
	readonly trackPublications?: ReadonlyMap<string, { readonly source?: string; readonly kind?: string }>;
}

/** The client's SubscriptionError.SE_CODEC_UNSUPPORTED: this browser cannot decode the track. */
export const CODEC_UNSUPPORTED = 1;

/** What the session uses of a LiveKit room. */
export interface ViewerRoom {
	on(event: string, handler: Handler): unknown;
	off(event: string, handler: Handler): unknown;
	connect(url: string, token: string): Promise<unknown>;
	disconnect(): Promise<unknown>;
	startAudio(): Promise<unknown>;
	readonly canPlaybackAudio: boolean;
}

export interface ViewerConfig {
	slug: string;
	livekitUrl: string;
	statsIntervalMs?: number;
}

export interface ViewerDeps {
	fetchPublicStream(): Promise<unknown>;
	fetchViewerToken(): Promise<string>;
	createRoom(): ViewerRoom;
}

export interface ViewerSnapshot {
	state: ViewerState;
	title: string | null;
	mode: string | null;
	reason: string | null;
	videoTrack: ViewerTrack | null;
	audioTrack: ViewerTrack | null;
	audioBlocked: boolean;
	stats: StatsSample | null;
}

export type ViewerListener = (snapshot: ViewerSnapshot) => void;

export class ViewerTokenError extends Error {
	readonly status: number;

	constructor(status: number) {
		super(`viewer-token ${status}`);
		this.name = 'ViewerTokenError';
		this.status = status;
	}
}

export const viewerReasons = Object.freeze({
	notFound: 'Transmissão não encontrada.',
	expired: 'Esta transmissão expirou.',
	full: 'A transmissão está cheia ou já foi encerrada.',
	noEntry: 'Não foi possível entrar na transmissão.',
	noConnection: 'Não foi possível conectar. Tente recarregar.'
});

const JITTER_BUFFER_TARGET_MS = 120;

interface StreamFields {
	title: string | null;
	mode: string | null;
	status: unknown;
	expiresAt: unknown;
}

// A body that is not a JSON object is as unreadable as no answer at all.
function readRecord(value: unknown): StreamFields | null {
	if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
	const record = value as Record<string, unknown>;
	return {
		title: typeof record.title === 'string' ? record.title : null,
		mode: typeof record.mode === 'string' ? record.mode : null,
		status: record.status,
		expiresAt: record.expiresAt
	};
}

// Only a text or a number can name an instant; null or true would read as 1970 and expire everything.
function isExpired(expiresAt: unknown, now: number): boolean {
	if (typeof expiresAt !== 'string' && typeof expiresAt !== 'number') return false;
	const at = new Date(expiresAt).getTime();
	return Number.isFinite(at) && at <= now;
}

function setJitterBufferTarget(track: ViewerTrack): void {
	if (!getBrowserProfile().jitterBufferTarget) return;
	const receiver = track.receiver as Record<string, unknown> | null | undefined;
	if (!receiver || typeof receiver !== 'object' || !('jitterBufferTarget' in receiver)) return;
	try {
		receiver.jitterBufferTarget = JITTER_BUFFER_TARGET_MS;
	} catch {
		// an engine that refuses the value plays with its own buffer
	}
}

export class BrowserViewer {
	readonly #config: ViewerConfig;
	readonly #deps: ViewerDeps;
	readonly #listeners = new ListenerSet<ViewerSnapshot>();
	#state: ViewerState = viewerMachine.initial as ViewerState;
	#title: string | null = null;
	#mode: string | null = null;
	#reason: string | null = null;
	#videoTrack: ViewerTrack | null = null;
	#audioTrack: ViewerTrack | null = null;
	#audioBlocked = false;
	#stats: StatsSample | null = null;
	#room: ViewerRoom | null = null;
	#handlers = new Map<string, Handler>();
	#sampler: StatsSampler | null = null;
	#loadStarted = false;
	#joined = false;
	#destroyed = false;
	#undecodable = false;

	constructor(config: ViewerConfig, deps: ViewerDeps) {
		this.#config = config;
		this.#deps = deps;
	}

	get state(): ViewerState {
		return this.#state;
	}

	getSnapshot(): ViewerSnapshot {
		return {
			state: this.#state,
			title: this.#title,
			mode: this.#mode,
			reason: this.#reason,
			videoTrack: this.#videoTrack,
			audioTrack: this.#audioTrack,
			audioBlocked: this.#audioBlocked,
			stats: this.#stats
		};
	}

	subscribe(listener: ViewerListener): () => void {
		const remove = this.#listeners.add(listener);
		listener(this.getSnapshot());
		return remove;
	}

	async load(): Promise<void> {
		// The state stays "loading" during the two requests: a second call then must not ask again.
		if (this.#state !== 'loading' || this.#loadStarted || this.#destroyed) return;
		this.#loadStarted = true;

		let record: StreamFields | null;
		try {
			record = readRecord(await this.#deps.fetchPublicStream());
		} catch {
			record = null;
		}
		if (this.#destroyed) return;
		if (!record) return this.#unavailable(viewerReasons.notFound);

		this.#title = record.title;
		this.#mode = record.mode;
		this.#emit();

		if (record.status === 'ended') {
			this.#fire('end');
			this.#emit();
			return;
		}
		if (isExpired(record.expiresAt, Date.now())) return this.#unavailable(viewerReasons.expired);

		let token: string;
		try {
			token = await this.#deps.fetchViewerToken();
		} catch (err) {
			if (this.#destroyed) return;
			const full = err instanceof ViewerTokenError && err.status === 409;
			return this.#unavailable(full ? viewerReasons.full : viewerReasons.noEntry);
		}
		if (this.#destroyed) return;

		const room = this.#deps.createRoom();
		this.#register(room);
		this.#room = room;

		const notStarted = record.status === 'created';
		this.#fire(notStarted ? 'wait' : 'connect');
		this.#emit();

		try {
			await room.connect(this.#config.livekitUrl, token);
		} catch {
			// A destroy during the attempt is what made it fail: it ends here, without a reason. So
			// does a picture this browser cannot play, which has left the room already.
			if (this.#destroyed || this.#undecodable) return;
			this.#unregister(room);
			this.#room = null;
			await room.disconnect().catch(() => {});
			if (this.#destroyed) return;
			return this.#unavailable(viewerReasons.noConnection);
		}
		if (this.#destroyed) return;
		this.#joined = true;
		if (notStarted && this.#fire('connect')) this.#emit();
	}

	async enableAudio(): Promise<void> {
		const room = this.#room;
		if (!room || this.#destroyed) return;
		try {
			await room.startAudio();
		} catch {
			// the room reports its own change through "audioPlaybackChanged"
			return;
		}
		if (this.#destroyed) return;
		this.#audioBlocked = !room.canPlaybackAudio;
		this.#emit();
	}

	attachVideo(element: HTMLMediaElement): void {
		this.#videoTrack?.attach(element);
	}

	attachAudio(element: HTMLMediaElement): void {
		this.#audioTrack?.attach(element);
	}

	async destroy(): Promise<void> {
		if (this.#destroyed) return;
		this.#destroyed = true;
		this.#stopSampler();
		this.#videoTrack?.detach();
		this.#audioTrack?.detach();
		const room = this.#room;
		if (room) {
			this.#unregister(room);
			await room.disconnect().catch(() => {});
		}
		this.#videoTrack = null;
		this.#audioTrack = null;
		this.#emit();
	}

	// ---- inner steps

	/** Takes the machine's transition for the event, if any; says whether the state changed. */
	#fire(event: string): boolean {
		// "unavailable" is as final for a session as "ended": only a new visit tries again.
		if (this.#state === 'unavailable') return false;
		const next = viewerMachine.transition(this.#state, event) as ViewerState | undefined;
		if (next === undefined || next === this.#state) return false;
		this.#state = next;
		return true;
	}

	#emit(): void {
		this.#listeners.deliver(this.getSnapshot());
	}

	#unavailable(reason: string | null): void {
		this.#reason = reason;
		this.#fire('unavailable');
		this.#emit();
	}

	#register(room: ViewerRoom): void {
		const handlers: [string, Handler][] = [
			['trackSubscribed', (track: ViewerTrack) => this.#onTrackSubscribed(track)],
			['trackUnsubscribed', (track: ViewerTrack) => this.#onTrackUnsubscribed(track)],
			['disconnected', () => this.#joined && this.#fire('end') && this.#emit()],
			['reconnecting', () => this.#fire('network-lost') && this.#emit()],
			['reconnected', () => this.#fire('network-restored') && this.#emit()],
			[
				'audioPlaybackChanged',
				() => {
					this.#audioBlocked = !room.canPlaybackAudio;
					this.#emit();
				}
			],
			[
				'trackSubscriptionFailed',
				(trackSid: string, participant?: ViewerParticipant, error?: number) =>
					this.#onSubscriptionFailed(room, trackSid, participant, error)
			]
		];
		for (const [event, handler] of handlers) {
			room.on(event, handler);
			this.#handlers.set(event, handler);
		}
	}

	#unregister(room: ViewerRoom): void {
		for (const [event, handler] of this.#handlers) room.off(event, handler);
		this.#handlers.clear();
	}

	#onTrackSubscribed(track: ViewerTrack): void {
		if (track.source === 'screen_share' && track.kind === 'video') {
			// A second picture replaces the first: only the held track is ever sampled.
			this.#stopSampler();
			this.#videoTrack = track;
			setJitterBufferTarget(track);
			this.#fire('live');
			this.#startSampler(track);
			this.#emit();
		} else if (track.source === 'screen_share_audio') {
			this.#audioTrack = track;
			this.#audioBlocked = !this.#room?.canPlaybackAudio;
			this.#emit();
		}
	}

	// The media server refuses the host's picture to a browser that has none of its codecs (Debian's
	// Firefox and H.264): the stream goes on, it just cannot be watched here. The room is left, as
	// after a failed join, so that no later event reads as the host's end.
	#onSubscriptionFailed(room: ViewerRoom, trackSid: string, participant: ViewerParticipant | undefined, error: number | undefined): void {
		if (error !== CODEC_UNSUPPORTED || this.#destroyed || this.#room !== room) return;
		const publication = participant?.trackPublications?.get(trackSid);
		if (publication?.source !== 'screen_share' || publication.kind !== 'video') return;
		this.#undecodable = true;
		this.#stopSampler();
		this.#videoTrack?.detach();
		this.#audioTrack?.detach();
		this.#videoTrack = null;
		this.#audioTrack = null;
		this.#audioBlocked = false;
		this.#unregister(room);
		this.#room = null;
		this.#unavailable(null);
		void room.disconnect().catch(() => {});
	}

	#onTrackUnsubscribed(track: ViewerTrack): void {
		if (track === this.#videoTrack) {
			this.#stopSampler();
			this.#videoTrack = null;
			if (this.#fire('end')) this.#emit();
		} else if (track === this.#audioTrack) {
			this.#audioTrack = null;
			this.#audioBlocked = false;
			this.#emit();
		}
	}

	#startSampler(track: ViewerTrack): void {
		if (typeof track.getRTCStatsReport !== 'function') return;
		this.#sampler = startStatsSampler({
			source: 'inbound',
			getReport: () => track.getRTCStatsReport!(),
			intervalMs: this.#config.statsIntervalMs ?? 2000,
			onStats: (sample) => {
				this.#stats = sample;
				this.#emit();
			}
		});
	}

	#stopSampler(): void {
		this.#sampler?.stop();
		this.#sampler = null;
	}
}
