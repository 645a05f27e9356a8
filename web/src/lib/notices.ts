// What the studio page tells a host publishing from the browser about what limits the picture:
// before going live (browser and calibration) and while live (each statistics sample).

import { getBrowserProfile } from './browser';
import { loadCalibration, type CalibrationRecord } from './calibration';
import { isLimitingSurface } from './capture';
import {
	expectedFps,
	getQualityProfile,
	isFpsDowngraded,
	profileFrameRate,
	type CaptureSupport,
	type Mode
} from './profiles';
import type { StatsSample } from './stats';

export interface Notice {
	id: string;
	severity: 'warn' | 'info';
	text: string;
}

/** A rate counts as fallen below 0.8 of its reference; a bit rate as far below target under 0.35. */
const FPS_RATIO = 0.8;
const BITRATE_RATIO = 0.35;

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

export function preflightNotices(mode: Mode, audioRequested: boolean): Notice[] {
	const browser = getBrowserProfile();
	const profile = getQualityProfile(mode);
	const notices: Notice[] = [];
	if (audioRequested && !browser.screenAudio) {
		notices.push({
			id: 'no-screen-audio',
			severity: 'warn',
			text: `${browser.label} não compartilha o áudio do sistema — o navegador não oferece essa captura. O vídeo vai normalmente; para levar o áudio junto, transmita pelo Chrome, Edge ou Opera.`
		});
	}
	if (isFpsDowngraded(mode)) {
		const expected = expectedFps(mode);
		const floor = profile.minFramerate;
		notices.push({
			id: 'fps-downgraded',
			severity: 'warn',
			text: loadCalibration(mode)
				? `Na última transmissão este navegador sustentou ${expected} FPS, não os ${floor} FPS do perfil ${profile.label}. A resolução continua travada em ${profile.capture.resolution.height}p.`
				: `Em ${browser.label} esperamos cerca de ${expected} FPS neste perfil, abaixo dos ${floor} FPS-alvo. Vamos pedir ${profileFrameRate(mode)} FPS mesmo assim e medir o resultado real.`
		});
	}
	if (browser.brand === 'edge') {
		notices.push({
			id: 'edge-efficiency',
			severity: 'info',
			text: 'No Edge, desligue o Modo de Eficiência antes de transmitir — ele reduz a prioridade da aba e derruba o FPS.'
		});
	}
	if (browser.brand === 'opera') {
		notices.push({
			id: 'opera-gx-control',
			severity: 'info',
			text: 'No Opera GX, confira o GX Control: os limitadores de CPU e de rede cortam a transmissão sem aparecer em nenhum diagnóstico do navegador.'
		});
	}
	return notices;
}

export interface SurfaceFacts {
	displaySurface: string | null | undefined;
	pageHidden: boolean;
	captureFpsWhenVisible: number | null | undefined;
}

export function liveNotices(
	mode: Mode,
	stats: StatsSample | null | undefined,
	belowFloor: boolean,
	calibration: CalibrationRecord | null | undefined,
	surface: SurfaceFacts
): Notice[] {
	const browser = getBrowserProfile();
	const profile = getQualityProfile(mode);
	const floor = profile.minFramerate;
	const notices: Notice[] = [];
	const has = (id: string) => notices.some((n) => n.id === id);

	if (isLimitingSurface(mode, surface.displaySurface)) {
		notices.push({
			id: 'capture-surface',
			severity: 'warn',
			text:
				surface.displaySurface === 'browser'
					? `Você está compartilhando uma ABA. Em ${profile.label} isso limita o FPS na origem, antes do encoder. Pare e compartilhe o monitor inteiro.`
					: 'Você está compartilhando uma JANELA. Em Windows a captura de janela copia a imagem quadro a quadro e raramente passa de 30 FPS, por mais sobrando que a máquina esteja. Pare e compartilhe o monitor inteiro — e deixe o jogo em janela sem bordas, porque tela cheia exclusiva ignora o compositor e a captura fica sem quadros para pegar.'
		});
	}
	const capture = stats?.captureFps;
	const visible = surface.captureFpsWhenVisible;
	if (surface.pageHidden && isNumber(capture) && isNumber(visible) && capture < FPS_RATIO * visible) {
		notices.push({
			id: 'tab-hidden',
			severity: 'warn',
			text: `A aba do Vorlune está fora de vista e a captura caiu de ${visible} para ${capture} FPS. O navegador reduz o trabalho de abas em segundo plano. Deixe esta aba visível num segundo monitor, ou rode o jogo em janela sem bordas para que ela não seja coberta.`
		});
	}
	if (belowFloor) {
		notices.push({
			id: 'below-floor',
			severity: 'warn',
			text: 'A fonte escolhida entrega menos que 720p. Nenhuma configuração amplia isso — o navegador só reduz a captura, nunca aumenta. Compartilhe a tela inteira ou uma janela maior para ficar no piso do produto.'
		});
	}
	const reason = stats?.qualityLimitationReason;
	if (reason === 'cpu') {
		notices.push({
			id: 'cpu-limited',
			severity: 'warn',
			text: `A máquina não está dando conta de codificar ${profile.capture.resolution.height}p a ${profileFrameRate(mode)} FPS. Feche o que puder ou use o perfil Geral, que exige bem menos.`
		});
	}
	if (reason === 'bandwidth') {
		notices.push({
			id: 'bandwidth-limited',
			severity: 'warn',
			text: 'A rede está limitando a transmissão. A resolução continua travada em 720p, então o que cai é a nitidez, não o tamanho da imagem.'
		});
	}
	if (calibration && calibration.hardwareEncode === false) {
		notices.push({
			id: 'software-encoder',
			severity: 'info',
			text: `A codificação está rodando em software (${String(calibration.codec).toUpperCase()}). É o que mais pesa na CPU — em máquinas mais fracas, o perfil Geral sustenta melhor.`
		});
	}
	const kbps = stats?.bitrateKbps;
	if (
		browser.brand === 'opera' &&
		isNumber(kbps) &&
		kbps > 0 &&
		kbps * 1000 < BITRATE_RATIO * profile.publish.screenShareEncoding.maxBitrate &&
		reason !== 'cpu'
	) {
		notices.push({
			id: 'opera-network-limiter',
			severity: 'warn',
			text: 'O bitrate está muito abaixo do alvo sem que a CPU seja o gargalo. No Opera GX isso costuma ser o Network Limiter do GX Control — desligue e recarregue.'
		});
	}
	const fps = stats?.fps;
	const explained = ['cpu-limited', 'bandwidth-limited', 'capture-surface', 'tab-hidden'].some(has);
	if (stats && isNumber(fps) && fps > 0 && fps < FPS_RATIO * floor && !explained) {
		notices.push({
			id: 'fps-below-target',
			severity: 'warn',
			text: `Entregando ${fps} FPS, abaixo dos ${floor} do perfil. ${explainLowFps(stats, mode)}`
		});
	}
	return notices;
}

export function explainLowFps(stats: StatsSample, mode: Mode): string {
	const browser = getBrowserProfile();
	const target = profileFrameRate(mode);
	const capture = stats.captureFps;
	if (isNumber(capture) && capture > 0 && capture < FPS_RATIO * target) {
		return `A captura de tela só está produzindo ${capture} FPS na origem — o encoder e a rede não são o gargalo. Compartilhar o monitor inteiro costuma render mais quadros que uma janela isolada, e no Windows a captura cai muito quando a fonte está minimizada, coberta ou num monitor com taxa menor.`;
	}
	if (isNumber(capture) && capture > 0) {
		const encoder = stats.encoderImplementation ? `(${stats.encoderImplementation})` : 'em uso';
		return `A fonte entrega ${capture} FPS, mas só ${stats.fps} chegam a ser codificados. O encoder está descartando quadros sem declarar o motivo — típico de codificação em software. Tente o perfil Geral ou confira se o codec ${encoder} tem aceleração nesta máquina.`;
	}
	if (browser.statsQualityLimitationReason) {
		return 'O navegador não aponta CPU nem rede como causa e não expõe o FPS da fonte, então não dá para separar captura de encoder aqui — a captura de tela é o teto mais comum.';
	}
	return `${browser.label} não informa nem a causa da limitação nem o FPS da fonte; a captura de tela do motor costuma ser o teto.`;
}

export function firefoxTuningPrefs(): string[] {
	if (getBrowserProfile().engine !== 'gecko') return [];
	return [
		'about:config → media.peerconnection.video.min_bitrate = 2000 (kbps)',
		'about:config → media.peerconnection.video.start_bitrate = 4000 (kbps)',
		'about:config → media.webrtc.hw.h264.enabled = true (se a máquina tiver encoder H.264)'
	];
}

/** The note shown instead of a working start button when the page cannot capture the screen. */
export function captureSupportNote(support: CaptureSupport): string | null {
	if (support.supported) return null;
	return support.reason === 'insecure-context'
		? 'A captura de tela exige HTTPS. Rode em localhost ou publique com HTTPS.'
		: 'Este navegador não compartilha tela. Use um navegador de desktop atualizado para transmitir.';
}
