import { afterEach, describe, expect, it, vi } from 'vitest';
import {
	applyCaptureConstraints,
	buildCaptureOptions,
	buildPublishOptions,
	captureErrorCatalogue,
	classifyCaptureError,
	describeCaptureError,
	describeGrantedQuality,
	isLimitingSurface,
	tuneVideoSender
} from './capture';
import { agents, resetGlobals, useBrowser } from './testing/globals';

afterEach(resetGlobals);

const surfaces = { selfBrowserSurface: 'exclude', surfaceSwitching: 'include', systemAudio: 'include' };

describe('buildCaptureOptions', () => {
	it.each([
		[
			'chrome',
			'work',
			{ contentHint: 'detail', ...surfaces, resolution: { width: 1920, height: 1080, frameRate: 30 }, audio: true }
		],
		[
			'chrome',
			'gaming',
			{
				video: { displaySurface: 'monitor' },
				contentHint: 'motion',
				...surfaces,
				resolution: { width: 1280, height: 720, frameRate: 60 },
				audio: true
			}
		],
		['firefox', 'work', { contentHint: 'detail', resolution: { width: 1920, height: 1080, frameRate: 30 }, audio: false }],
		['safari', 'gaming', { contentHint: 'motion', resolution: { width: 1280, height: 720, frameRate: 60 }, audio: false }]
	] as const)('%s under %s with audio requested', (browser, mode, expected) => {
		useBrowser(agents[browser]);
		const options = buildCaptureOptions(mode, true);
		expect(options).toEqual(expected);
		expect(Object.keys(options)).toEqual(Object.keys(expected));
	});

	it('asks for no sound when none was requested, even where the browser offers it', () => {
		useBrowser(agents.chrome);
		expect(buildCaptureOptions('work', false).audio).toBe(false);
	});
});

describe('buildPublishOptions', () => {
	it('copies the profile and picks the codec from what the browser can send', () => {
		useBrowser(agents.chrome, { codecs: ['H264', 'VP8'] });
		const options = buildPublishOptions('work');
		expect(options).toEqual({
			screenShareEncoding: { maxBitrate: 8_000_000, maxFramerate: 30, priority: 'high' },
			degradationPreference: 'maintain-resolution',
			simulcast: false,
			videoCodec: 'h264'
		});
		expect(Object.keys(options)).toEqual(['screenShareEncoding', 'degradationPreference', 'simulcast', 'videoCodec']);
	});

	it('takes the caller simulcast flag and the gaming limits; vp8 when no codec is listed', () => {
		useBrowser(agents.chrome, { codecs: [] });
		expect(buildPublishOptions('gaming', true)).toMatchObject({
			screenShareEncoding: { maxFramerate: 60 },
			degradationPreference: 'maintain-framerate',
			simulcast: true,
			videoCodec: 'vp8'
		});
	});
});

function fakeTrack(settings: Record<string, unknown>, behaviour: 'scale' | 'keep-aspect' | 'reject' | 'none' = 'scale') {
	let current = { ...settings };
	const calls: Record<string, unknown>[] = [];
	const track: {
		getSettings: () => Record<string, unknown>;
		applyConstraints?: (c: Record<string, unknown>) => Promise<void>;
	} = { getSettings: () => ({ ...current }) };
	if (behaviour !== 'none')
		track.applyConstraints = async (c) => {
			calls.push(c);
			if (behaviour === 'reject') throw Object.assign(new Error('no'), { name: 'OverconstrainedError' });
			const maxW = (c.width as { max: number }).max;
			const maxH = (c.height as { max: number }).max;
			const w = Number(current.width);
			const h = Number(current.height);
			if (behaviour === 'keep-aspect') {
				const scale = Math.min(1, maxW / w, maxH / h);
				current = { ...current, width: Math.round(w * scale), height: Math.round(h * scale) };
			} else current = { ...current, width: Math.min(w, maxW), height: Math.min(h, maxH) };
			current.frameRate = Math.min(Number(current.frameRate), (c.frameRate as { max: number }).max);
		};
	return { track, calls };
}

describe('applyCaptureConstraints', () => {
	it.each([
		['2560×1440@30 under work is capped', 'work', { width: 2560, height: 1440, frameRate: 30 }, 'scale', true, true, { width: 1920, height: 1080, frameRate: 30 }],
		['1920×1080@31 under work is within the slack', 'work', { width: 1920, height: 1080, frameRate: 31 }, 'scale', false, true, { width: 1920, height: 1080, frameRate: 31 }],
		['1920×1080@31.5 under work is capped, sizes too', 'work', { width: 1920, height: 1080, frameRate: 31.5 }, 'scale', true, true, { width: 1920, height: 1080, frameRate: 30 }],
		['1280×720@60 under gaming is fine', 'gaming', { width: 1280, height: 720, frameRate: 60 }, 'scale', false, true, { width: 1280, height: 720 }],
		['2560×1080 under gaming keeping its aspect falls below the floor', 'gaming', { width: 2560, height: 1080, frameRate: 60 }, 'keep-aspect', true, false, { width: 1280, height: 540 }],
		['a 1100×650 window under work is never enlarged', 'work', { width: 1100, height: 650, frameRate: 30 }, 'scale', false, false, { width: 1100, height: 650 }],
		['a rejected cap leaves the capture as it was', 'work', { width: 2560, height: 1440, frameRate: 30 }, 'reject', true, true, { width: 2560, height: 1440 }],
		['a track without applyConstraints is read as it is', 'work', { width: 2560, height: 1440, frameRate: 30 }, 'none', false, true, { width: 2560, height: 1440 }],
		['a track that reports no height is below the floor', 'work', { width: 1920 }, 'scale', false, false, { width: 1920 }]
	] as const)('%s', async (_, mode, granted, behaviour, capped, ok, after) => {
		useBrowser(agents.chrome);
		const { track, calls } = fakeTrack(granted, behaviour);
		const result = await applyCaptureConstraints(track, mode);
		expect(calls.length).toBe(capped ? 1 : 0);
		expect(result.ok).toBe(ok);
		expect(result.settings).toMatchObject(after);
	});

	it.each([
		['blink', agents.chrome, { resizeMode: 'crop-and-scale' }],
		['gecko', agents.firefox, {}]
	])('on %s the cap carries all three maxima in one call and the resize mode where it exists', async (_, agent, extra) => {
		useBrowser(agent);
		const { track, calls } = fakeTrack({ width: 1920, height: 1080, frameRate: 60 });
		await applyCaptureConstraints(track, 'work');
		expect(calls).toEqual([{ width: { max: 1920 }, height: { max: 1080 }, frameRate: { max: 30 }, ...extra }]);
	});
});

function fakeSender(encodings: Record<string, unknown>[] | undefined, reject = false) {
	const params = { transactionId: 't', encodings, codecs: [], headerExtensions: [], rtcp: {} };
	const set = vi.fn(async () => {
		if (reject) throw new Error('refused');
	});
	return { sender: { getParameters: () => params as unknown as RTCRtpSendParameters, setParameters: set }, set, params };
}

describe('tuneVideoSender', () => {
	it('writes the work limits into the first encoding only, with the floor and degradation on blink', async () => {
		useBrowser(agents.chrome);
		const { sender, set, params } = fakeSender([{ rid: 'f', scaleResolutionDownBy: 2 }, { rid: 'h' }]);
		await tuneVideoSender(sender, 'work');
		expect(set).toHaveBeenCalledTimes(1);
		expect(params.encodings![0]).toEqual({
			rid: 'f',
			scaleResolutionDownBy: 1,
			active: true,
			maxBitrate: 8_000_000,
			maxFramerate: 30,
			networkPriority: 'high',
			priority: 'high',
			minBitrate: 1_800_000
		});
		expect(Object.keys(params.encodings![0])).toEqual([
			'rid',
			'scaleResolutionDownBy',
			'active',
			'maxBitrate',
			'maxFramerate',
			'networkPriority',
			'priority',
			'minBitrate'
		]);
		expect(params.encodings![1]).toEqual({ rid: 'h' });
		expect((params as { degradationPreference?: string }).degradationPreference).toBe('maintain-resolution');
	});

	it('under gaming leaves the scale as the browser had it', async () => {
		useBrowser(agents.chrome);
		const { sender, params } = fakeSender([{ scaleResolutionDownBy: 1.5 }]);
		await tuneVideoSender(sender, 'gaming');
		expect(params.encodings![0]).toMatchObject({ scaleResolutionDownBy: 1.5, maxFramerate: 60, minBitrate: 3_000_000 });
	});

	it('on gecko under work writes the scale but neither floor nor degradation', async () => {
		useBrowser(agents.firefox);
		const { sender, params } = fakeSender([{}]);
		await tuneVideoSender(sender, 'work');
		expect(params.encodings![0]).toEqual({
			active: true,
			maxBitrate: 8_000_000,
			maxFramerate: 30,
			scaleResolutionDownBy: 1,
			networkPriority: 'high',
			priority: 'high'
		});
		expect(params).not.toHaveProperty('degradationPreference');
	});

	it.each([
		['an absent sender', null],
		['a sender without getParameters', {}]
	])('does nothing with %s', async (_, sender) => {
		useBrowser(agents.chrome);
		await expect(tuneVideoSender(sender, 'work')).resolves.toBeUndefined();
	});

	it.each([
		['no encodings', undefined],
		['an empty encoding list', []]
	])('writes nothing back for parameters with %s', async (_, encodings) => {
		useBrowser(agents.chrome);
		const { sender, set } = fakeSender(encodings);
		await tuneVideoSender(sender, 'work');
		expect(set).not.toHaveBeenCalled();
	});

	it('swallows a rejected setParameters', async () => {
		useBrowser(agents.chrome);
		const { sender, set } = fakeSender([{}], true);
		await expect(tuneVideoSender(sender, 'work')).resolves.toBeUndefined();
		expect(set).toHaveBeenCalledTimes(1);
	});
});

describe('describeGrantedQuality and isLimitingSurface', () => {
	it.each([
		[{ width: 1280, height: 720, frameRate: 59.94 }, 'Seu navegador forneceu 1280×720 a 60 FPS'],
		[{ width: 1920, height: 1080, frameRate: 29.5 }, 'Seu navegador forneceu 1920×1080 a 30 FPS'],
		[{ width: 1280, height: 720, frameRate: 0 }, 'Seu navegador forneceu 1280×720'],
		[{ width: 1280, height: 720 }, 'Seu navegador forneceu 1280×720'],
		[{ width: 0, height: 720, frameRate: 30 }, null],
		[{ height: 720 }, null]
	])('%j gives %j', (settings, text) => {
		expect(describeGrantedQuality(settings)).toBe(text);
	});

	it.each([
		['work', 'window', false],
		['work', 'browser', false],
		['gaming', 'monitor', false],
		['gaming', undefined, false],
		['gaming', 'window', true],
		['gaming', 'browser', true]
	] as const)('%s capturing %s limits: %s', (mode, surface, limiting) => {
		expect(isLimitingSurface(mode, surface)).toBe(limiting);
	});
});

describe('capture errors', () => {
	const dom = (name: string) => new DOMException('x', name);
	it.each([
		['a DOMException NotAllowedError', dom('NotAllowedError'), 'dismissed'],
		['a DOMException AbortError', dom('AbortError'), 'dismissed'],
		['a DOMException NotFoundError', dom('NotFoundError'), 'no-source'],
		['a DOMException NotReadableError', dom('NotReadableError'), 'source-unreadable'],
		['an error named OverconstrainedError', Object.assign(new Error('x'), { name: 'OverconstrainedError' }), 'overconstrained'],
		['a DOMException SecurityError', dom('SecurityError'), 'unknown'],
		['a TypeError', new TypeError('x'), 'unknown'],
		['a thrown text', 'NotAllowedError', 'unknown'],
		['an object carrying a name', { name: 'NotAllowedError' }, 'unknown'],
		['a differently cased name', dom('notallowederror'), 'unknown'],
		['undefined', undefined, 'unknown']
	])('%s is %s', (_, error, kind) => {
		expect(classifyCaptureError(error)).toBe(kind);
		expect(describeCaptureError(error)).toBe(captureErrorCatalogue[kind as keyof typeof captureErrorCatalogue]);
	});

	it('has one record per kind, only the dismissed one benign', () => {
		expect(Object.keys(captureErrorCatalogue)).toEqual([
			'unsupported',
			'insecure-context',
			'dismissed',
			'no-source',
			'source-unreadable',
			'overconstrained',
			'unknown'
		]);
		expect(describeCaptureError(dom('NotAllowedError'))).toEqual({
			title: 'Compartilhamento cancelado',
			detail: 'Você fechou o seletor. Clique em iniciar quando quiser tentar de novo.',
			retryable: true,
			benign: true
		});
		expect(Object.entries(captureErrorCatalogue).filter(([, e]) => e.benign).map(([k]) => k)).toEqual(['dismissed']);
		expect(captureErrorCatalogue.unknown.title).toBe('Não foi possível iniciar a captura');
	});

	it('holds these texts and flags, kind by kind, in this order', () => {
		const table: [string, string, string, boolean, boolean][] = [
			['unsupported', 'Navegador sem suporte a compartilhamento', 'Use um navegador de desktop atualizado (Chrome, Edge, Opera ou Firefox).', false, false],
			['insecure-context', 'Conexão não segura', 'A captura de tela exige HTTPS (ou localhost).', false, false],
			['dismissed', 'Compartilhamento cancelado', 'Você fechou o seletor. Clique em iniciar quando quiser tentar de novo.', true, true],
			['no-source', 'Nenhuma fonte disponível', 'Não foi possível listar telas ou janelas para compartilhar.', true, false],
			['source-unreadable', 'A fonte ficou indisponível', 'A tela ou janela escolhida não pôde ser capturada. Tente outra fonte.', true, false],
			['overconstrained', 'Configuração não suportada', 'O navegador não conseguiu atender à resolução pedida. Tente novamente.', true, false],
			['unknown', 'Não foi possível iniciar a captura', 'Ocorreu um erro inesperado ao acessar a tela. Tente novamente.', true, false]
		];
		expect(Object.entries(captureErrorCatalogue)).toEqual(
			table.map(([kind, title, detail, retryable, benign]) => [kind, { title, detail, retryable, benign }])
		);
		expect(Object.isFrozen(captureErrorCatalogue)).toBe(true);
	});
});
