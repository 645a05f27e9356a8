import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { CalibrationRecord } from './calibration';
import { explainLowFps, firefoxTuningPrefs, liveNotices, preflightNotices, type Notice } from './notices';
import type { Mode } from './profiles';
import type { StatsSample } from './stats';
import { agents, calibrate, resetGlobals, useBrowser, useLocalStorage } from './testing/globals';

type Browser = keyof typeof agents;

beforeEach(() => {
	useLocalStorage();
});
afterEach(resetGlobals);

const ids = (notices: Notice[]) => notices.map((n) => n.id);
const text = (notices: Notice[], id: string) => notices.find((n) => n.id === id)?.text;

describe('preflightNotices and firefoxTuningPrefs', () => {
	it('Firefox, gaming, sound requested, no calibration: no sound, then the uncalibrated downgrade, and the tuning list', () => {
		useBrowser(agents.firefox);
		const notices = preflightNotices('gaming', true);
		expect(ids(notices)).toEqual(['no-screen-audio', 'fps-downgraded']);
		expect(notices.map((n) => n.severity)).toEqual(['warn', 'warn']);
		expect(text(notices, 'no-screen-audio')).toBe(
			'Firefox / Zen não compartilha o áudio do sistema — o navegador não oferece essa captura. O vídeo vai normalmente; para levar o áudio junto, transmita pelo Chrome, Edge ou Opera.'
		);
		expect(text(notices, 'fps-downgraded')).toBe(
			'Em Firefox / Zen esperamos cerca de 30 FPS neste perfil, abaixo dos 60 FPS-alvo. Vamos pedir 60 FPS mesmo assim e medir o resultado real.'
		);
		expect(firefoxTuningPrefs()).toEqual([
			'about:config → media.peerconnection.video.min_bitrate = 2000 (kbps)',
			'about:config → media.peerconnection.video.start_bitrate = 4000 (kbps)',
			'about:config → media.webrtc.hw.h264.enabled = true (se a máquina tiver encoder H.264)'
		]);
	});

	it('Chrome, gaming, a calibration of 52: the calibrated downgrade', () => {
		useBrowser(agents.chrome);
		calibrate('chrome', 'gaming', 52);
		expect(preflightNotices('gaming', true)).toEqual([
			{
				id: 'fps-downgraded',
				severity: 'warn',
				text: 'Na última transmissão este navegador sustentou 52 FPS, não os 60 FPS do perfil Jogos. A resolução continua travada em 720p.'
			}
		]);
	});

	it.each([
		['chrome', []],
		['edge', ['edge-efficiency']],
		['opera', ['opera-gx-control']]
	] as [Browser, string[]][])('%s under work: %j and no tuning list', (browser, expected) => {
		useBrowser(agents[browser]);
		const notices = preflightNotices('work', true);
		expect(ids(notices)).toEqual(expected);
		expect(notices.every((n) => n.severity === 'info')).toBe(true);
		expect(firefoxTuningPrefs()).toEqual([]);
	});

	it('Firefox without sound requested says nothing about sound', () => {
		useBrowser(agents.firefox);
		expect(ids(preflightNotices('work', false))).toEqual([]);
	});
});

const calibration = (over: Partial<CalibrationRecord>): CalibrationRecord => ({
	engine: 'blink',
	brand: 'chrome',
	mode: 'work',
	codec: 'vp8',
	achievedFps: 30,
	achievedHeight: 1080,
	hardwareEncode: null,
	measuredAt: 0,
	...over
});

interface LiveCase {
	browser?: Browser;
	mode?: Mode;
	stats?: StatsSample | null;
	belowFloor?: boolean;
	calibration?: CalibrationRecord | null;
	surface?: string | null;
	hidden?: boolean;
	visibleBest?: number | null;
}

function live(c: LiveCase): Notice[] {
	useBrowser(agents[c.browser ?? 'chrome']);
	return liveNotices(c.mode ?? 'work', c.stats, c.belowFloor ?? false, c.calibration ?? null, {
		displaySurface: c.surface ?? null,
		pageHidden: c.hidden ?? false,
		captureFpsWhenVisible: c.visibleBest ?? null
	});
}

describe('liveNotices', () => {
	// The edge cases, one row each: the situation and the ids it gives, in order.
	it.each<[string, LiveCase, string[]]>([
		['gaming on a window', { mode: 'gaming', surface: 'window' }, ['capture-surface']],
		['gaming on a tab', { mode: 'gaming', surface: 'browser' }, ['capture-surface']],
		['work on a window', { mode: 'work', surface: 'window' }, []],
		['gaming on a monitor', { mode: 'gaming', surface: 'monitor' }, []],
		['work at 24 fps', { stats: { fps: 24 } }, []],
		['work at 23 fps', { stats: { fps: 23 } }, ['fps-below-target']],
		['gaming at 48 fps', { mode: 'gaming', stats: { fps: 48 } }, []],
		['gaming at 47 fps', { mode: 'gaming', stats: { fps: 47 } }, ['fps-below-target']],
		['no fps at all', { stats: { fps: 0 } }, []],
		['low fps while cpu-limited', { stats: { fps: 10, qualityLimitationReason: 'cpu' } }, ['cpu-limited']],
		['low fps while bandwidth-limited', { stats: { fps: 10, qualityLimitationReason: 'bandwidth' } }, ['bandwidth-limited']],
		['low fps on a limiting surface', { mode: 'gaming', surface: 'window', stats: { fps: 10 } }, ['capture-surface']],
		['low fps on a hidden tab', { stats: { fps: 10, captureFps: 10 }, hidden: true, visibleBest: 30 }, ['tab-hidden']],
		['low fps below the floor', { stats: { fps: 10 }, belowFloor: true }, ['below-floor', 'fps-below-target']],
		['low fps with a software encoder', { stats: { fps: 10 }, calibration: calibration({ hardwareEncode: false }) }, ['software-encoder', 'fps-below-target']],
		['low fps with the Opera limiter', { browser: 'opera', stats: { fps: 10, bitrateKbps: 500 } }, ['opera-network-limiter', 'fps-below-target']],
		['Opera at 2799 kbps', { browser: 'opera', stats: { bitrateKbps: 2799 } }, ['opera-network-limiter']],
		['Opera at 2800 kbps', { browser: 'opera', stats: { bitrateKbps: 2800 } }, []],
		['Opera at 0 kbps', { browser: 'opera', stats: { bitrateKbps: 0 } }, []],
		['Opera low and cpu-limited', { browser: 'opera', stats: { bitrateKbps: 500, qualityLimitationReason: 'cpu' } }, ['cpu-limited']],
		['Chrome at 500 kbps', { stats: { bitrateKbps: 500 } }, []],
		['hidden, capture 47 of 60', { mode: 'gaming', stats: { captureFps: 47 }, hidden: true, visibleBest: 60 }, ['tab-hidden']],
		['hidden, capture 48 of 60', { mode: 'gaming', stats: { captureFps: 48 }, hidden: true, visibleBest: 60 }, []],
		['visible, capture 20 of 60', { mode: 'gaming', stats: { captureFps: 20 }, visibleBest: 60 }, []],
		['hidden without a visible best', { stats: { captureFps: 5 }, hidden: true }, []],
		['a calibration with an unknown encoder', { calibration: calibration({ hardwareEncode: null }) }, []],
		['a hardware encoder', { calibration: calibration({ hardwareEncode: true }) }, []],
		['no stats', { stats: null }, []],
		['everything at once, in order', { mode: 'gaming', browser: 'opera', surface: 'browser', hidden: true, visibleBest: 60, belowFloor: true, calibration: calibration({ hardwareEncode: false }), stats: { fps: 10, captureFps: 10, bitrateKbps: 100, qualityLimitationReason: 'bandwidth' } }, ['capture-surface', 'tab-hidden', 'below-floor', 'bandwidth-limited', 'software-encoder', 'opera-network-limiter']]
	])('%s', (_, c, expected) => {
		expect(ids(live(c))).toEqual(expected);
	});

	it('writes the texts with their numbers', () => {
		expect(text(live({ mode: 'gaming', surface: 'browser' }), 'capture-surface')).toBe(
			'Você está compartilhando uma ABA. Em Jogos isso limita o FPS na origem, antes do encoder. Pare e compartilhe o monitor inteiro.'
		);
		expect(text(live({ mode: 'gaming', surface: 'window' }), 'capture-surface')).toMatch(/^Você está compartilhando uma JANELA\. Em Windows/);
		expect(text(live({ mode: 'gaming', stats: { captureFps: 20 }, hidden: true, visibleBest: 60 }), 'tab-hidden')).toBe(
			'A aba do Vorlune está fora de vista e a captura caiu de 60 para 20 FPS. O navegador reduz o trabalho de abas em segundo plano. Deixe esta aba visível num segundo monitor, ou rode o jogo em janela sem bordas para que ela não seja coberta.'
		);
		expect(text(live({ mode: 'gaming', stats: { qualityLimitationReason: 'cpu' } }), 'cpu-limited')).toBe(
			'A máquina não está dando conta de codificar 720p a 60 FPS. Feche o que puder ou use o perfil Geral, que exige bem menos.'
		);
		expect(text(live({ calibration: calibration({ hardwareEncode: false, codec: 'vp8' }) }), 'software-encoder')).toBe(
			'A codificação está rodando em software (VP8). É o que mais pesa na CPU — em máquinas mais fracas, o perfil Geral sustenta melhor.'
		);
		expect(text(live({ stats: { fps: 12, captureFps: 12 } }), 'fps-below-target')).toBe(
			'Entregando 12 FPS, abaixo dos 30 do perfil. A captura de tela só está produzindo 12 FPS na origem — o encoder e a rede não são o gargalo. Compartilhar o monitor inteiro costuma render mais quadros que uma janela isolada, e no Windows a captura cai muito quando a fonte está minimizada, coberta ou num monitor com taxa menor.'
		);
		const severities = live({ belowFloor: true, calibration: calibration({ hardwareEncode: false }) }).map((n) => n.severity);
		expect(severities).toEqual(['warn', 'info']);
	});
});

describe('explainLowFps', () => {
	it.each<[string, Browser, StatsSample, RegExp]>([
		['a capture of 20: the capture is the ceiling', 'chrome', { fps: 40, captureFps: 20 }, /^A captura de tela só está produzindo 20 FPS na origem/],
		['capture 60, fps 40, a named encoder', 'chrome', { fps: 40, captureFps: 60, encoderImplementation: 'libvpx' }, /^A fonte entrega 60 FPS, mas só 40 chegam a ser codificados\..* confira se o codec \(libvpx\) tem aceleração nesta máquina\.$/],
		['capture 60, fps 40, no encoder named', 'chrome', { fps: 40, captureFps: 60 }, /confira se o codec em uso tem aceleração nesta máquina\.$/],
		['no capture rate in Chrome', 'chrome', { fps: 40 }, /^O navegador não aponta CPU nem rede como causa/],
		['no capture rate in Firefox', 'firefox', { fps: 40 }, /^Firefox \/ Zen não informa nem a causa da limitação nem o FPS da fonte; a captura de tela do motor costuma ser o teto\.$/]
	])('gaming, %s', (_, browser, stats, expected) => {
		useBrowser(agents[browser]);
		expect(explainLowFps(stats, 'gaming')).toMatch(expected);
	});
});
