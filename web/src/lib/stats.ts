// Polls a track's WebRTC statistics report and hands out the difference between two readings.

export interface StatsReading {
	timestamp: number;
	bytes: number;
	packets: number;
	frames?: number;
	width?: number;
	height?: number;
	rttMs?: number;
	qualityLimitationReason?: string;
	encoderImplementation?: string;
	captureFps?: number;
	captureWidth?: number;
	captureHeight?: number;
	packetsLost?: number;
	framesDropped?: number;
	jitter?: number;
}

export interface StatsSample {
	bitrateKbps?: number;
	fps?: number;
	packetLossRatio?: number;
	width?: number;
	height?: number;
	packetsLost?: number;
	framesDropped?: number;
	rttMs?: number;
	jitterMs?: number;
	qualityLimitationReason?: string;
	encoderImplementation?: string;
	captureFps?: number;
	captureWidth?: number;
	captureHeight?: number;
}

/** One entry of a statistics report, as far as the readers look at it. */
export type StatsEntry = Record<string, unknown> & { type?: unknown };

/** Anything with a forEach over its entries: an RTCStatsReport, a Map, or a test fixture. */
export interface StatsReportLike {
	forEach(callback: (entry: StatsEntry) => void): void;
}

export interface StatsSamplerOptions {
	source: string;
	getReport: () => Promise<StatsReportLike | null | undefined>;
	onStats: (sample: StatsSample) => void;
	intervalMs?: number;
}

export interface StatsSampler {
	stop(): void;
}

function num(value: unknown): number | undefined {
	return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

function text(value: unknown): string | undefined {
	return typeof value === 'string' ? value : undefined;
}

// Drops the keys whose value came out absent, so that absent fields are missing, not undefined.
function compact<T extends object>(record: T): T {
	for (const key of Object.keys(record) as (keyof T)[]) {
		if (record[key] === undefined) delete record[key];
	}
	return record;
}

export function candidatePairRttMs(entry: StatsEntry): number | undefined {
	if (entry.type !== 'candidate-pair') return undefined;
	if (entry.nominated !== true && entry.state !== 'succeeded') return undefined;
	const seconds = num(entry.currentRoundTripTime);
	return seconds === undefined ? undefined : seconds * 1000;
}

function timestampOf(entry: StatsEntry): number {
	return num(entry.timestamp) ?? Date.now();
}

export function readOutboundReport(report: StatsReportLike): StatsReading | undefined {
	let sending: StatsEntry | undefined;
	let capture: StatsEntry | undefined;
	let rttMs: number | undefined;
	report.forEach((entry) => {
		if (entry.type === 'outbound-rtp' && entry.kind === 'video') sending = entry;
		else if (entry.type === 'media-source' && entry.kind === 'video') capture = entry;
		if (rttMs === undefined) rttMs = candidatePairRttMs(entry);
	});
	if (!sending) return undefined;
	const reason = text(sending.qualityLimitationReason);
	const encoder = text(sending.encoderImplementation);
	return compact<StatsReading>({
		timestamp: timestampOf(sending),
		bytes: num(sending.bytesSent) ?? 0,
		packets: num(sending.packetsSent) ?? 0,
		frames: num(sending.framesEncoded),
		width: num(sending.frameWidth),
		height: num(sending.frameHeight),
		rttMs,
		qualityLimitationReason: reason !== undefined && reason !== 'none' ? reason : undefined,
		encoderImplementation: encoder ? encoder : undefined,
		captureFps: capture ? num(capture.framesPerSecond) : undefined,
		captureWidth: capture ? num(capture.width) : undefined,
		captureHeight: capture ? num(capture.height) : undefined
	});
}

export function readInboundReport(report: StatsReportLike): StatsReading | undefined {
	let receiving: StatsEntry | undefined;
	let remoteRtt: number | undefined;
	let pairRtt: number | undefined;
	report.forEach((entry) => {
		if (entry.type === 'inbound-rtp' && entry.kind === 'video') receiving = entry;
		else if (entry.type === 'remote-inbound-rtp') {
			const seconds = num(entry.roundTripTime);
			if (seconds !== undefined) remoteRtt = seconds * 1000;
		}
		if (pairRtt === undefined) pairRtt = candidatePairRttMs(entry);
	});
	if (!receiving) return undefined;
	return compact<StatsReading>({
		timestamp: timestampOf(receiving),
		bytes: num(receiving.bytesReceived) ?? 0,
		packets: num(receiving.packetsReceived) ?? 0,
		packetsLost: num(receiving.packetsLost),
		frames: num(receiving.framesDecoded),
		framesDropped: num(receiving.framesDropped),
		width: num(receiving.frameWidth),
		height: num(receiving.frameHeight),
		jitter: num(receiving.jitter),
		rttMs: remoteRtt ?? pairRtt
	});
}

const round = (value: number | undefined) => (value === undefined ? undefined : Math.round(value));

export function diffStatsReadings(older: StatsReading, newer: StatsReading): StatsSample {
	const seconds = (newer.timestamp - older.timestamp) / 1000;
	const sample: StatsSample = {};
	if (seconds > 0) {
		sample.bitrateKbps = Math.max(0, Math.round(((newer.bytes - older.bytes) * 8) / seconds / 1000));
		if (older.frames !== undefined && newer.frames !== undefined) {
			sample.fps = Math.max(0, Math.round((newer.frames - older.frames) / seconds));
		}
		if (older.packetsLost !== undefined && newer.packetsLost !== undefined) {
			const lost = newer.packetsLost - older.packetsLost;
			const total = lost + (newer.packets - older.packets);
			if (total > 0) sample.packetLossRatio = Math.min(1, Math.max(0, lost / total));
		}
	}
	Object.assign(sample, {
		width: newer.width,
		height: newer.height,
		packetsLost: newer.packetsLost,
		framesDropped: newer.framesDropped,
		qualityLimitationReason: newer.qualityLimitationReason,
		encoderImplementation: newer.encoderImplementation,
		captureWidth: newer.captureWidth,
		captureHeight: newer.captureHeight,
		rttMs: round(newer.rttMs),
		captureFps: round(newer.captureFps),
		jitterMs: newer.jitter === undefined ? undefined : Math.round(newer.jitter * 1000)
	});
	return compact(sample);
}

export function startStatsSampler(options: StatsSamplerOptions): StatsSampler {
	const read = options.source === 'outbound' ? readOutboundReport : readInboundReport;
	const interval = options.intervalMs === undefined ? 2000 : Math.max(1000, options.intervalMs);
	let stored: StatsReading | undefined;
	let stopped = false;

	// Polls are not serialised: each diffs against whatever reading is stored when its report arrives.
	const poll = async () => {
		let report: StatsReportLike | null | undefined;
		try {
			report = await options.getReport();
		} catch {
			return;
		}
		if (stopped || !report) return;
		const reading = read(report);
		if (!reading) return;
		if (stored) options.onStats(diffStatsReadings(stored, reading));
		stored = reading;
	};

	const timer = setInterval(poll, interval);
	void poll();
	return {
		stop() {
			if (stopped) return;
			stopped = true;
			clearInterval(timer);
		}
	};
}
