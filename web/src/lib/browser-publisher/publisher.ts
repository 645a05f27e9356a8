// Publishes the host's screen (and its sound, where the browser gives it) from this tab into the
// stream's LiveKit room. Everything outside the page (web service, room, screen capture, clock) comes
// in through PublisherDeps, so the sequences can be driven with fakes.

import { CalibrationRecorder } from '../calibration';
import { loadCalibration } from '../calibration';
import {
	applyCaptureConstraints,
	buildCaptureOptions,
	buildPublishOptions,
	captureErrorCatalogue,
	describeCaptureError,
	describeGrantedQuality,
	errorName,
	tuneVideoSender,
	type CaptureOptions,
	type ConstrainableTrack,
	type TunableSender
} from '../capture';
import { publisherMachine } from '../machines';
import { profileVideoCodec } from '../profiles';
import type {
	FriendlyError,
	Publisher,
	PublisherConfig,
	PublisherState,
	SnapshotListener,
	StudioSnapshot
} from '../publisher/types';
import { ListenerSet } from '../publisher/types';
import { startStatsSampler, type StatsReportLike, type StatsSample, type StatsSampler } from '../stats';

export type MediaTrack = ConstrainableTrack & { stop(): void };

/** A local track of the room client, as far as the publisher uses it. */
export interface PublisherTrack {
	readonly kind: string;
	readonly mediaStreamTrack: MediaTrack;
	readonly sender?: TunableSender;
	replaceTrack?(track: MediaTrack, userProvidedTrack?: boolean): Promise<unknown>;
	getRTCStatsReport?(): Promise<StatsReportLike | undefined>;
	on?(event: 'ended', listener: () => void): unknown;
	stop(): void;
}

export interface PublisherRoom {
	readonly state: string;
	readonly remoteParticipants: { readonly size: number };
	readonly localParticipant: {
		publishTrack(track: PublisherTrack, options: Record<string, unknown>): Promise<{ track?: PublisherTrack } | undefined>;
		unpublishTrack(track: PublisherTrack, stopOnUnpublish?: boolean): Promise<unknown>;
	};
	on(event: string, handler: (...args: unknown[]) => void): unknown;
	off(event: string, handler: (...args: unknown[]) => void): unknown;
	prepareConnection(url: string, token: string): Promise<void>;
	connect(url: string, token: string): Promise<void>;
	disconnect(): Promise<unknown>;
}

export interface PublisherDeps {
	createRoom(): PublisherRoom;
	captureScreen(options: CaptureOptions): Promise<PublisherTrack[]>;
	fetchHostToken(): Promise<string | undefined>;
	notifyEnded(): Promise<void>;
	audioPublishOptions(): Record<string, unknown>;
	now(): number;
}

const interrupted: FriendlyError = Object.freeze({
	title: 'A transmissão foi interrompida',
	detail: 'Ocorreu um erro na conexão. Você pode tentar novamente.',
	retryable: true,
	benign: false
});

/** Errors named like "…Error" (not plain "Error") read as capture errors; the rest as a dropped stream. */
export function describeFailure(error: unknown): FriendlyError {
	const name = errorName(error);
	return name.endsWith('Error') && name !== 'Error' ? describeCaptureError(error) : interrupted;
}

function randomStreamName(): string {
	return `sid_${Math.random().toString(36).slice(2)}`;
}

export class BrowserPublisher implements Publisher {
	readonly #config: PublisherConfig;
	readonly #deps: PublisherDeps;
	readonly #listeners = new ListenerSet<StudioSnapshot>();
	readonly streamName = randomStreamName();

	#state: PublisherState = 'idle';
	#room: PublisherRoom | undefined;
	#token: string | undefined;
	#video: PublisherTrack | undefined;
	#audio: PublisherTrack | undefined;
	#sampler: StatsSampler | undefined;
	#recorder: CalibrationRecorder | undefined;
	#removeVisibility: (() => void) | undefined;
	#removePageLeave: (() => void) | undefined;
	#endNoticeSent = false;
	#roomListeners: { room: PublisherRoom; event: string; handler: (...args: unknown[]) => void }[] = [];
	#stopRequested = false;
	#roomDropped = false;
	#statsStarted = false;
	#visibilityWatched = false;

	#error: FriendlyError | null = null;
	#grantedQuality: string | null = null;
	#stats: StatsSample | null = null;
	#viewers = 0;
	#audioState: StudioSnapshot['audio'] = 'off';
	#liveSince: number | null = null;
	#switching = false;
	#belowFloor = false;
	#codec: string | null = null;
	#displaySurface: StudioSnapshot['displaySurface'] = null;
	#pageHidden = false;
	#captureFpsWhenVisible: number | null = null;
	#calibration: StudioSnapshot['calibration'];

	constructor(config: PublisherConfig, deps: PublisherDeps) {
		this.#config = config;
		this.#deps = deps;
		this.#calibration = loadCalibration(config.mode);
	}

	get state(): PublisherState {
		return this.#state;
	}

	getSnapshot(): StudioSnapshot {
		return Object.freeze({
			state: this.#state,
			error: this.#error,
			grantedQuality: this.#grantedQuality,
			stats: this.#stats,
			viewers: this.#viewers,
			audio: this.#audioState,
			liveSince: this.#liveSince,
			switching: this.#switching,
			belowFloor: this.#belowFloor,
			codec: this.#codec,
			displaySurface: this.#displaySurface,
			pageHidden: this.#pageHidden,
			captureFpsWhenVisible: this.#captureFpsWhenVisible,
			calibration: this.#calibration,
			hardwareEncoder: null
		});
	}

	subscribe(listener: SnapshotListener): () => void {
		const remove = this.#listeners.add(listener);
		listener(this.getSnapshot());
		return remove;
	}

	#emit(): void {
		this.#listeners.deliver(this.getSnapshot());
	}

	/** Applies the event when the machine accepts it; tells whether it did. */
	#fire(event: string): boolean {
		const next = publisherMachine.transition(this.#state, event);
		if (next === undefined) return false;
		this.#state = next as PublisherState;
		return true;
	}

	#fail(error: unknown): void {
		// A step that fails once the stop has ended the publisher (its room gone) changes nothing.
		if (this.#state === 'ended') return;
		this.#error = describeFailure(error);
		this.#fire('error');
		this.#emit();
		void this.stop();
	}

	/**
	 * A step refused once a stop has begun is the stop's own doing (the room it disconnects), unless
	 * the stop came from the room dropping by itself: that is the stream's failure.
	 */
	get #refusedByTheStop(): boolean {
		return this.#stopRequested && !this.#roomDropped;
	}

	get #mode() {
		return this.#config.mode;
	}

	get #audioRequested(): boolean {
		return this.#config.audioRequested === true;
	}

	async prepare(): Promise<void> {
		if (!this.#fire('prepare')) return;
		this.#emit();
		try {
			const token = await this.#deps.fetchHostToken();
			if (this.#stopRequested) return;
			if (typeof token !== 'string' || token === '') throw new Error('the host-token answer holds no token');
			const room = this.#deps.createRoom();
			this.#attachRoomListeners(room);
			await room.prepareConnection(this.#config.livekitUrl, token);
			if (this.#stopRequested) return;
			this.#room = room;
			this.#token = token;
			this.#fire('ready');
			this.#emit();
		} catch (error) {
			this.#fail(error);
		}
	}

	#attachRoomListeners(room: PublisherRoom): void {
		const listen = (event: string, handler: () => void) => {
			room.on(event, handler);
			this.#roomListeners.push({ room, event, handler });
		};
		listen('disconnected', () => {
			this.#roomDropped = true;
			void this.stop();
		});
		listen('reconnecting', () => {
			if (this.#fire('network-lost')) this.#emit();
		});
		listen('reconnected', () => {
			if (this.#fire('network-restored')) this.#emit();
		});
		const countViewers = () => {
			this.#viewers = room.remoteParticipants.size;
			this.#emit();
		};
		listen('participantConnected', countViewers);
		listen('participantDisconnected', countViewers);
	}

	#captureOptions(): CaptureOptions {
		return buildCaptureOptions(this.#mode, this.#audioRequested);
	}

	#publishOptions() {
		return buildPublishOptions(this.#mode, this.#config.simulcastEnabled ?? false);
	}

	async #capture(): Promise<{ tracks: PublisherTrack[] } | { failure: unknown }> {
		try {
			return { tracks: await this.#deps.captureScreen(this.#captureOptions()) };
		} catch (failure) {
			return { failure };
		}
	}

	/** Caps the new capture and notes what the browser gave. */
	async #settleCapture(video: PublisherTrack): Promise<void> {
		const result = await applyCaptureConstraints(video.mediaStreamTrack, this.#mode);
		this.#belowFloor = !result.ok;
		this.#grantedQuality = describeGrantedQuality(result.settings);
		const surface = result.settings.displaySurface;
		this.#displaySurface = surface === 'monitor' || surface === 'window' || surface === 'browser' ? surface : null;
	}

	/** Stops the broadcast when the held track ends: the host ended the sharing, or the surface went away. */
	#watchEnd(track: PublisherTrack): void {
		let fired = false;
		track.on?.('ended', () => {
			if (fired || this.#video !== track) return;
			fired = true;
			void this.stop();
		});
	}

	async #publishVideo(room: PublisherRoom, track: PublisherTrack) {
		return room.localParticipant.publishTrack(track, {
			...this.#publishOptions(),
			source: 'screen_share',
			name: 'screen',
			stream: this.streamName
		});
	}

	async #publishAudio(room: PublisherRoom, track: PublisherTrack) {
		return room.localParticipant.publishTrack(track, {
			...this.#deps.audioPublishOptions(),
			source: 'screen_share_audio',
			name: 'screen_audio',
			stream: this.streamName
		});
	}

	#audioWithout(): StudioSnapshot['audio'] {
		return this.#audioRequested ? 'unavailable' : 'off';
	}

	async start(): Promise<void> {
		const room = this.#room;
		const token = this.#token;
		if (this.#state !== 'ready' || !room || !token) return;
		this.#fire('pick-source');
		this.#error = null;
		this.#emit();

		const captured = await this.#capture();
		if ('failure' in captured) {
			if (this.#stopRequested) return;
			const friendly = describeCaptureError(captured.failure);
			if (friendly.benign) this.#fire('source-cancelled');
			else {
				this.#error = friendly;
				this.#fire('error');
			}
			this.#emit();
			return;
		}
		const tracks = captured.tracks;
		// A broadcast stopped while the picker was open takes nothing it returned.
		if (this.#stopRequested) return stopAll(tracks);
		const video = tracks.find((t) => t.kind === 'video');
		if (!video) {
			stopAll(tracks);
			this.#error = captureErrorCatalogue['source-unreadable'];
			this.#fire('error');
			this.#emit();
			return;
		}

		try {
			this.#video = video;
			this.#audio = tracks.find((t) => t.kind === 'audio');
			await this.#settleCapture(video);
			this.#watchEnd(video);
			if (this.#stopRequested) return;
			this.#fire('source-acquired');
			this.#emit();

			this.#watchPageLeave();
			if (room.state !== 'connected') await room.connect(this.#config.livekitUrl, token);
			if (this.#stopRequested) return;
			this.#fire('connected');
			this.#viewers = room.remoteParticipants.size;
			this.#emit();

			this.#codec = this.#publishOptions().videoCodec;
			const publication = await this.#publishVideo(room, video);
			if (this.#stopRequested) return;
			const sender = (publication?.track ?? video).sender;
			if (sender) await tuneVideoSender(sender, this.#mode);

			if (this.#audio) {
				await this.#publishAudio(room, this.#audio);
				if (this.#stopRequested) return;
				this.#audioState = 'active';
			} else this.#audioState = this.#audioWithout();

			this.#fire('published');
			this.#liveSince = this.#deps.now();
			this.#startStatistics();
			this.#emit();
		} catch (error) {
			if (!this.#refusedByTheStop) this.#fail(error);
		}
	}

	#startStatistics(): void {
		const video = this.#video;
		if (this.#statsStarted || typeof video?.getRTCStatsReport !== 'function') return;
		this.#statsStarted = true;
		this.#watchVisibility();
		this.#recorder ??= new CalibrationRecorder(this.#mode, this.#codec ?? profileVideoCodec(this.#mode));
		this.#sampler = startStatsSampler({
			source: 'outbound',
			// The track held at each poll: a republished source is measured from its own sender.
			getReport: async () => this.#video?.getRTCStatsReport?.(),
			intervalMs: this.#config.statsIntervalMs ?? 2000,
			onStats: (sample) => this.#onSample(sample)
		});
	}

	#onSample(sample: StatsSample): void {
		if (this.#stopRequested) return;
		this.#stats = sample;
		const capture = sample.captureFps;
		if (!this.#pageHidden && typeof capture === 'number' && capture > 0) {
			this.#captureFpsWhenVisible = Math.max(this.#captureFpsWhenVisible ?? 0, capture);
		}
		const record = this.#recorder?.push(sample, this.#deps.now());
		if (record) this.#calibration = record;
		this.#emit();
	}

	#watchVisibility(): void {
		if (this.#visibilityWatched || typeof document === 'undefined') return;
		this.#visibilityWatched = true;
		const check = () => {
			const hidden = document.visibilityState === 'hidden';
			if (hidden === this.#pageHidden) return;
			this.#pageHidden = hidden;
			this.#emit();
		};
		check();
		document.addEventListener('visibilitychange', check);
		this.#removeVisibility = () => document.removeEventListener('visibilitychange', check);
	}

	/**
	 * The service holds the stream live from the host-token answer on. Once a source is taken the
	 * publisher joins the room: closing or reloading the tab from then on (during the join as while
	 * live) makes the room leave by itself, and the stop that follows may not get past its awaits
	 * before the page is gone, so the end notice leaves at once. Before a source is taken a reload
	 * keeps the stream, for the reloaded page to publish.
	 */
	#watchPageLeave(): void {
		if (this.#removePageLeave || typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
		const onPageHide = () => {
			void this.#sendEndNotice();
			void this.stop();
		};
		window.addEventListener('pagehide', onPageHide);
		this.#removePageLeave = () => window.removeEventListener('pagehide', onPageHide);
	}

	/** The end notice goes out once: from the page being left, or from the stop. */
	async #sendEndNotice(): Promise<void> {
		this.#removePageLeave?.();
		this.#removePageLeave = undefined;
		if (this.#endNoticeSent) return;
		this.#endNoticeSent = true;
		try {
			await this.#deps.notifyEnded();
		} catch {
			// the service ends the stream on its own schedule
		}
	}

	async switchSource(): Promise<void> {
		const room = this.#room;
		if (this.#state !== 'live' || !room || this.#switching) return;
		this.#switching = true;
		this.#error = null;
		this.#emit();

		const captured = await this.#capture();
		if (this.#stopRequested) {
			if ('tracks' in captured) stopAll(captured.tracks);
			this.#switching = false;
			return;
		}
		if ('failure' in captured) {
			const friendly = describeCaptureError(captured.failure);
			if (!friendly.benign) this.#error = friendly;
			this.#switching = false;
			this.#emit();
			return;
		}
		const video = captured.tracks.find((t) => t.kind === 'video');
		if (!video) {
			stopAll(captured.tracks);
			this.#error = captureErrorCatalogue['source-unreadable'];
			this.#switching = false;
			this.#emit();
			return;
		}

		// A stop during one of the waits below ends the switch there: nothing more is published, and
		// the new capture ends with it.
		const abandoned = () => {
			if (!this.#stopRequested) return false;
			stopAll(captured.tracks);
			this.#switching = false;
			return true;
		};
		try {
			await this.#settleCapture(video);
			if (abandoned()) return;
			await this.#replaceVideo(room, video);
			if (abandoned()) return;
			await this.#replaceAudio(room, captured.tracks.find((t) => t.kind === 'audio'));
			if (abandoned()) return;
			await tuneVideoSender(this.#video?.sender, this.#mode);
			if (abandoned()) return;
		} catch (error) {
			// The new capture ends with a failed switch.
			stopAll(captured.tracks);
			this.#switching = false;
			if (!this.#refusedByTheStop) this.#fail(error);
			return;
		}
		this.#switching = false;
		this.#emit();
	}

	async #replaceVideo(room: PublisherRoom, next: PublisherTrack): Promise<void> {
		const held = this.#video;
		if (held && typeof held.replaceTrack === 'function') {
			const before = held.mediaStreamTrack;
			await held.replaceTrack(next.mediaStreamTrack, true);
			before.stop();
			return;
		}
		if (held) await room.localParticipant.unpublishTrack(held, false);
		if (this.#stopRequested) return;
		await this.#publishVideo(room, next);
		held?.stop();
		if (this.#stopRequested) return;
		this.#video = next;
		this.#watchEnd(next);
	}

	async #replaceAudio(room: PublisherRoom, next: PublisherTrack | undefined): Promise<void> {
		const held = this.#audio;
		if (held && next) {
			if (typeof held.replaceTrack === 'function') {
				const before = held.mediaStreamTrack;
				await held.replaceTrack(next.mediaStreamTrack, true);
				before.stop();
			} else {
				await room.localParticipant.unpublishTrack(held, false);
				held.stop();
				if (this.#stopRequested) return;
				await this.#publishAudio(room, next);
				if (this.#stopRequested) return;
				this.#audio = next;
			}
			this.#audioState = 'active';
		} else if (held) {
			await room.localParticipant.unpublishTrack(held, false);
			held.stop();
			this.#audio = undefined;
			this.#audioState = this.#audioWithout();
		} else if (next) {
			await this.#publishAudio(room, next);
			if (this.#stopRequested) return;
			this.#audio = next;
			this.#audioState = 'active';
		}
	}

	async stop(): Promise<void> {
		if (this.#stopRequested) return;
		this.#stopRequested = true;
		this.#sampler?.stop();
		this.#sampler = undefined;
		this.#removeVisibility?.();
		this.#removeVisibility = undefined;
		// Detached before the disconnection, so that our own disconnection does not stop us again.
		for (const { room, event, handler } of this.#roomListeners) room.off(event, handler);
		this.#roomListeners = [];

		const video = this.#video;
		const audio = this.#audio;
		stopAll([video, audio]);
		const room = this.#room;
		if (room && room.state === 'connected') {
			try {
				if (video) await room.localParticipant.unpublishTrack(video, false);
				if (audio) await room.localParticipant.unpublishTrack(audio, false);
			} catch {
				// the room goes away next anyway
			}
		}
		if (room) {
			try {
				await room.disconnect();
			} catch {
				// nothing more to take down
			}
		}
		await this.#sendEndNotice();

		if (this.#state !== 'error' && this.#state !== 'ended') {
			this.#fire('stop');
			this.#fire('stopped');
			this.#state = 'ended';
		}
		this.#video = undefined;
		this.#audio = undefined;
		this.#emit();
	}
}

function stopAll(tracks: readonly (PublisherTrack | undefined)[]): void {
	for (const track of tracks) {
		try {
			track?.stop();
		} catch {
			// an already ended track
		}
	}
}
