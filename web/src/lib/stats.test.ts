import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	candidatePairRttMs,
	diffStatsReadings,
	readInboundReport,
	readOutboundReport,
	startStatsSampler,
	type StatsReading,
	type StatsReportLike,
	type StatsSample
} from './stats';
import {
	candidatePair,
	inboundVideo,
	mediaSourceVideo,
	outboundVideo,
	remoteInbound,
	report
} from './fixtures/stats-reports';

describe('candidatePairRttMs', () => {
	it.each([
		[candidatePair(), 45.6],
		[candidatePair({ nominated: false }), 45.6],
		[candidatePair({ state: 'in-progress' }), 45.6],
		[candidatePair({ nominated: false, state: 'in-progress' }), undefined],
		[candidatePair({ currentRoundTripTime: undefined }), undefined],
		[candidatePair({ currentRoundTripTime: 'fast' }), undefined],
		[outboundVideo(), undefined]
	])('%o → %s', (entry, ms) => {
		const result = candidatePairRttMs(entry);
		if (ms === undefined) expect(result).toBeUndefined();
		else expect(result).toBeCloseTo(ms, 9);
	});
});

describe('readOutboundReport', () => {
	it('reads the sending, capture and candidate-pair entries of a recorded report', () => {
		const reading = readOutboundReport(
			report(
				candidatePair({ id: 'CPstale', nominated: false, state: 'waiting', currentRoundTripTime: 9 }),
				mediaSourceVideo(),
				outboundVideo({ qualityLimitationReason: 'bandwidth', encoderImplementation: 'ExternalEncoder' }),
				candidatePair()
			)
		);
		expect(reading).toEqual({
			timestamp: 1_700_000_000_000,
			bytes: 1_000_000,
			packets: 900,
			frames: 300,
			width: 1920,
			height: 1080,
			rttMs: 45.6,
			qualityLimitationReason: 'bandwidth',
			encoderImplementation: 'ExternalEncoder',
			captureFps: 29.6,
			captureWidth: 2560,
			captureHeight: 1440
		});
	});

	it('takes the last video sending entry and ignores audio ones', () => {
		const reading = readOutboundReport(
			report(
				outboundVideo({ id: 'a', bytesSent: 1 }),
				outboundVideo({ id: 'b', bytesSent: 2 }),
				outboundVideo({ id: 'c', kind: 'audio', bytesSent: 3 })
			)
		);
		expect(reading?.bytes).toBe(2);
	});

	it('leaves out "none", an empty encoder name and non-finite numbers; counts default to 0', () => {
		const reading = readOutboundReport(
			report(
				outboundVideo({
					qualityLimitationReason: 'none',
					encoderImplementation: '',
					bytesSent: undefined,
					packetsSent: Number.NaN,
					frameWidth: Number.POSITIVE_INFINITY,
					frameHeight: '1080',
					framesEncoded: undefined
				})
			)
		)!;
		expect(reading).toEqual({ timestamp: 1_700_000_000_000, bytes: 0, packets: 0 });
		expect(Object.keys(reading)).toEqual(['timestamp', 'bytes', 'packets']);
	});

	it('gives nothing without a video sending entry', () => {
		expect(readOutboundReport(report(mediaSourceVideo(), candidatePair()))).toBeUndefined();
	});

	it('uses the clock when the entry has no timestamp', () => {
		vi.spyOn(Date, 'now').mockReturnValue(42);
		expect(readOutboundReport(report(outboundVideo({ timestamp: undefined })))?.timestamp).toBe(42);
		vi.restoreAllMocks();
	});
});

describe('readInboundReport', () => {
	it('prefers the remote-inbound round trip over a candidate pair, whichever comes first', () => {
		const pairFirst = readInboundReport(report(candidatePair(), inboundVideo(), remoteInbound()));
		const remoteFirst = readInboundReport(report(remoteInbound(), candidatePair(), inboundVideo()));
		expect(pairFirst?.rttMs).toBe(20);
		expect(remoteFirst?.rttMs).toBe(20);
	});

	it('takes the last usable remote-inbound value and falls back to the first qualifying pair', () => {
		const r = readInboundReport(
			report(
				remoteInbound({ id: 'r1', roundTripTime: 0.01 }),
				remoteInbound({ id: 'r2', roundTripTime: 0.03 }),
				remoteInbound({ id: 'r3', roundTripTime: undefined }),
				inboundVideo()
			)
		);
		expect(r?.rttMs).toBe(30);
		const pairs = readInboundReport(
			report(
				candidatePair({ id: 'p1', currentRoundTripTime: 0.05 }),
				candidatePair({ id: 'p2', currentRoundTripTime: 0.07 }),
				inboundVideo()
			)
		);
		expect(pairs?.rttMs).toBe(50);
	});

	it('reads the receiving counters, and nothing without a video receiving entry', () => {
		expect(readInboundReport(report(inboundVideo({ packetsLost: -3 }))))
			.toEqual({
				timestamp: 1_700_000_000_000,
				bytes: 2_000_000,
				packets: 1900,
				packetsLost: -3,
				frames: 600,
				framesDropped: 2,
				width: 1280,
				height: 720,
				jitter: 0.0123
			});
		expect(readInboundReport(report(inboundVideo({ kind: 'audio' })))).toBeUndefined();
	});
});

function reading(over: Partial<StatsReading>): StatsReading {
	return { timestamp: 0, bytes: 0, packets: 0, ...over };
}

describe('diffStatsReadings', () => {
	it('turns counters 2 s apart into rates', () => {
		const sample = diffStatsReadings(
			reading({ timestamp: 1000, bytes: 100_000, frames: 100 }),
			reading({ timestamp: 3000, bytes: 600_000, frames: 160, width: 1280, height: 720, rttMs: 45.6 })
		);
		expect(sample).toEqual({ bitrateKbps: 2000, fps: 30, width: 1280, height: 720, rttMs: 46 });
	});

	it.each([
		['5 lost of 100', { packetsLost: 5, packets: 95 }, 0.05],
		['no new packets', { packetsLost: 0, packets: 0 }, undefined],
		['a loss counter that went backwards', { packetsLost: -10, packets: 5 }, undefined],
		['more lost than sent clamps to 1', { packetsLost: 4, packets: -2 }, 1]
	])('packet loss: %s', (_, delta, ratio) => {
		const older = reading({ timestamp: 0, packetsLost: 0, packets: 0 });
		const sample = diffStatsReadings(older, reading({ timestamp: 1000, ...delta }));
		if (ratio === undefined) expect(sample).not.toHaveProperty('packetLossRatio');
		else expect(sample.packetLossRatio).toBeCloseTo(ratio, 12);
	});

	it('reports 0, never a negative rate, when counters go backwards', () => {
		const sample = diffStatsReadings(
			reading({ timestamp: 0, bytes: 900_000, frames: 500 }),
			reading({ timestamp: 1000, bytes: 10, frames: 3 })
		);
		expect(sample).toMatchObject({ bitrateKbps: 0, fps: 0 });
	});

	it('gives only pass-through fields when the time did not move forward', () => {
		const newer = reading({
			timestamp: 1000,
			bytes: 5000,
			frames: 10,
			width: 640,
			height: 360,
			qualityLimitationReason: 'cpu',
			encoderImplementation: 'OpenH264',
			captureFps: 29.5,
			captureWidth: 640,
			captureHeight: 360,
			jitter: 0.0123,
			packetsLost: 3,
			framesDropped: 1
		});
		for (const olderTime of [1000, 2000]) {
			const sample = diffStatsReadings(reading({ timestamp: olderTime, packetsLost: 0, frames: 0 }), newer);
			expect(sample).toEqual({
				width: 640,
				height: 360,
				qualityLimitationReason: 'cpu',
				encoderImplementation: 'OpenH264',
				captureFps: 30,
				captureWidth: 640,
				captureHeight: 360,
				jitterMs: 12,
				packetsLost: 3,
				framesDropped: 1
			});
		}
	});

	it('gives no fps unless both readings count frames', () => {
		const sample = diffStatsReadings(reading({ timestamp: 0 }), reading({ timestamp: 1000, frames: 30 }));
		expect(sample).toEqual({ bitrateKbps: 0 });
	});
});

describe('startStatsSampler', () => {
	beforeEach(() => {
		vi.useFakeTimers();
	});
	afterEach(() => {
		vi.useRealTimers();
	});

	// A report getter whose readings advance by 2 s and 250 kB each call.
	function steadyReports() {
		let n = 0;
		const getReport = vi.fn(async (): Promise<StatsReportLike> => {
			const i = n++;
			return report(outboundVideo({ timestamp: i * 2000, bytesSent: i * 250_000, framesEncoded: i * 60 }));
		});
		return getReport;
	}

	it.each([
		[500, 1000],
		[undefined, 2000],
		[5000, 5000]
	])('intervalMs %s polls every %s ms, the first poll at once', async (intervalMs, period) => {
		const getReport = steadyReports();
		const sampler = startStatsSampler({ source: 'outbound', getReport, onStats: () => {}, intervalMs });
		expect(getReport).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(period - 1);
		expect(getReport).toHaveBeenCalledTimes(1);
		await vi.advanceTimersByTimeAsync(1);
		expect(getReport).toHaveBeenCalledTimes(2);
		sampler.stop();
	});

	it('hands out its first sample after the second reading', async () => {
		const samples: StatsSample[] = [];
		const sampler = startStatsSampler({
			source: 'outbound',
			getReport: steadyReports(),
			onStats: (s) => samples.push(s)
		});
		await vi.advanceTimersByTimeAsync(0);
		expect(samples).toEqual([]);
		await vi.advanceTimersByTimeAsync(2000);
		expect(samples).toEqual([
			{ bitrateKbps: 1000, fps: 30, width: 1920, height: 1080, encoderImplementation: 'libvpx' }
		]);
		sampler.stop();
	});

	it('skips failing, empty and unusable reports and diffs against the last good reading', async () => {
		const answers: (() => Promise<StatsReportLike | null>)[] = [
			async () => report(outboundVideo({ timestamp: 0, bytesSent: 0 })),
			async () => {
				throw new Error('getStats failed');
			},
			async () => null,
			async () => report(mediaSourceVideo()),
			async () => report(outboundVideo({ timestamp: 8000, bytesSent: 1_000_000 }))
		];
		const samples: StatsSample[] = [];
		const sampler = startStatsSampler({
			source: 'outbound',
			getReport: () => answers.shift()!(),
			onStats: (s) => samples.push(s),
			intervalMs: 1000
		});
		await vi.advanceTimersByTimeAsync(4000);
		expect(samples).toHaveLength(1);
		expect(samples[0].bitrateKbps).toBe(1000);
		sampler.stop();
	});

	it('drops a report that arrives after stop', async () => {
		let release!: (r: StatsReportLike) => void;
		const onStats = vi.fn();
		let calls = 0;
		const sampler = startStatsSampler({
			source: 'inbound',
			getReport: () => {
				calls++;
				if (calls === 1) return Promise.resolve(report(inboundVideo({ timestamp: 0 })));
				return new Promise((resolve) => (release = resolve));
			},
			onStats,
			intervalMs: 1000
		});
		await vi.advanceTimersByTimeAsync(1000);
		sampler.stop();
		sampler.stop();
		release(report(inboundVideo({ timestamp: 1000 })));
		await vi.advanceTimersByTimeAsync(5000);
		expect(onStats).not.toHaveBeenCalled();
		expect(calls).toBe(2);
	});

	it('lets a slow report that lands after a newer one produce no rates', async () => {
		const pending: ((r: StatsReportLike) => void)[] = [];
		const samples: StatsSample[] = [];
		const sampler = startStatsSampler({
			source: 'outbound',
			getReport: () => new Promise((resolve) => pending.push(resolve)),
			onStats: (s) => samples.push(s),
			intervalMs: 1000
		});
		await vi.advanceTimersByTimeAsync(1000);
		pending[0](report(outboundVideo({ timestamp: 0, bytesSent: 0 })));
		await vi.advanceTimersByTimeAsync(0);
		await vi.advanceTimersByTimeAsync(1000);
		pending[2](report(outboundVideo({ timestamp: 2000, bytesSent: 250_000 })));
		await vi.advanceTimersByTimeAsync(0);
		pending[1](report(outboundVideo({ timestamp: 1000, bytesSent: 125_000 })));
		await vi.advanceTimersByTimeAsync(0);
		expect(samples[0].bitrateKbps).toBe(1000);
		expect(samples[1]).not.toHaveProperty('bitrateKbps');
		expect(samples[1]).toMatchObject({ width: 1920, height: 1080 });
		sampler.stop();
	});
});
