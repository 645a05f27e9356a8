// The studio's contact with the native publisher: four commands and one status event.

import { invoke, listen } from '../shell';
import type { PublisherState, Publisher, PublisherConfig, StudioSnapshot, SnapshotListener } from '../publisher/types';
import { ListenerSet } from '../publisher/types';
import type { StatsSample } from '../stats';

export interface WindowEntry {
	id: number;
	title: string;
	processName: string;
}

interface WindowInfo {
	id: number;
	title: string;
	process_name: string;
}

/** The payload of "publisher://snapshot" as the native side sends it. */
export interface NativeSnapshot {
	state?: string | null;
	error?: string | null;
	viewers?: number | null;
	live_since?: number | null;
	audio?: string | null;
	width?: number | null;
	height?: number | null;
	fps?: number | null;
	bitrate_kbps?: number | null;
	rtt_ms?: number | null;
	hardware_encoder?: boolean | null;
}

export const SNAPSHOT_EVENT = 'publisher://snapshot';

export async function listWindows(): Promise<WindowEntry[]> {
	const result = await invoke<WindowInfo[]>('list_windows', {});
	return (result ?? []).map((w) => ({ id: w.id, title: w.title, processName: w.process_name }));
}

const knownStates: Record<string, PublisherState> = {
	connecting: 'connecting',
	live: 'live',
	error: 'error',
	ended: 'ended'
};

const given = (value: number | null | undefined): value is number => typeof value === 'number';
const sized = (value: number | null | undefined): value is number => given(value) && value !== 0;

export function mapNativeSnapshot(payload: NativeSnapshot, windowFlag: boolean, switching: boolean): StudioSnapshot {
	const state = (typeof payload.state === 'string' && Object.hasOwn(knownStates, payload.state)
		? knownStates[payload.state]
		: 'idle') as PublisherState;
	const hasSize = sized(payload.width) && sized(payload.height);

	let grantedQuality: string | null = null;
	let stats: StatsSample | null = null;
	if (hasSize) {
		const width = payload.width as number;
		const height = payload.height as number;
		grantedQuality = `Capturando ${width}\u00d7${height}`;
		if (sized(payload.fps)) grantedQuality += ` a ${Math.round(payload.fps)} FPS`;
		stats = { width, height };
		if (given(payload.fps)) stats.fps = payload.fps;
		if (given(payload.bitrate_kbps)) stats.bitrateKbps = payload.bitrate_kbps;
		if (given(payload.rtt_ms)) stats.rttMs = payload.rtt_ms;
	}

	return {
		state,
		error:
			typeof payload.error === 'string' && payload.error !== ''
				? { title: 'Erro na transmissão', detail: payload.error, retryable: true, benign: false }
				: null,
		grantedQuality,
		stats,
		viewers: payload.viewers ?? 0,
		audio: payload.audio === 'active' || payload.audio === 'unavailable' ? payload.audio : 'off',
		liveSince: payload.live_since ?? null,
		switching,
		belowFloor: false,
		codec: 'h264',
		displaySurface: windowFlag ? 'window' : 'monitor',
		pageHidden: false,
		captureFpsWhenVisible: null,
		calibration: null,
		hardwareEncoder: payload.hardware_encoder ?? null
	};
}

const idlePayload: NativeSnapshot = {
	state: 'idle',
	error: null,
	viewers: 0,
	live_since: null,
	audio: 'off',
	width: null,
	height: null,
	fps: null,
	bitrate_kbps: null,
	rtt_ms: null,
	hardware_encoder: null
};

const hasWindow = (id: number | null | undefined) => id !== undefined && id !== null;

class NativePublisher implements Publisher {
	readonly #config: PublisherConfig;
	readonly #listeners = new ListenerSet<StudioSnapshot>();
	#snapshot: StudioSnapshot;
	#switching = false;

	constructor(config: PublisherConfig) {
		this.#config = config;
		this.#snapshot = mapNativeSnapshot(idlePayload, hasWindow(config.windowId), false);
	}

	#deliver(snapshot: StudioSnapshot): void {
		this.#snapshot = Object.freeze(snapshot);
		this.#listeners.deliver(this.#snapshot);
	}

	#copyWith(change: Partial<StudioSnapshot>): void {
		this.#deliver({ ...this.#snapshot, ...change });
	}

	subscribe(listener: SnapshotListener): () => void {
		const remove = this.#listeners.add(listener);
		listener(this.#snapshot);
		return remove;
	}

	async prepare(): Promise<void> {
		// Status events carry no stream identity: every one is mapped. The registration lasts as
		// long as the document.
		await listen<NativeSnapshot>(SNAPSHOT_EVENT, (event) => {
			this.#deliver(mapNativeSnapshot(event.payload ?? {}, hasWindow(this.#config.windowId), this.#switching));
		});
		this.#copyWith({ state: 'ready' });
	}

	async start(windowId?: number | null): Promise<void> {
		const chosen = hasWindow(windowId) ? windowId : hasWindow(this.#config.windowId) ? this.#config.windowId : null;
		this.#config.windowId = chosen;
		const c = this.#config;
		await invoke('start_stream', {
			args: {
				slug: c.slug,
				owner_secret: c.ownerSecret,
				app_url: c.appUrl,
				livekit_url: c.livekitUrl,
				fps: c.fps,
				degradation: c.degradation,
				max_bitrate_bps: c.maxBitrateBps,
				window_id: chosen
			}
		});
	}

	async stop(): Promise<void> {
		await invoke('stop_stream', {});
	}

	async switchSource(windowId?: number | null): Promise<void> {
		this.#switching = true;
		this.#copyWith({ switching: true });
		const chosen = hasWindow(windowId) ? windowId : null;
		this.#config.windowId = chosen;
		try {
			await invoke('switch_source', { window_id: chosen });
		} finally {
			this.#switching = false;
			this.#copyWith({ switching: false });
		}
	}
}

export function createNativePublisher(config: PublisherConfig): Publisher {
	return new NativePublisher(config);
}
