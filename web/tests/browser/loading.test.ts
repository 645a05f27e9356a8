import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
	appUrl,
	closeBrowser,
	createStreamDirectly,
	emitSnapshot,
	lackingStack,
	nativeSnapshot,
	openPage,
	ownerKey,
	resetStandin,
	type OpenOptions
} from './support';

// Every script and font file the page fetched, with the scripts' text.
async function watchLoads(page: Page) {
	const scripts: { url: string; text: Promise<string> }[] = [];
	const fonts: string[] = [];
	page.on('response', (response) => {
		const url = response.url();
		if (url.endsWith('.js')) scripts.push({ url, text: response.text() });
		if (/\.woff2?$/.test(url)) fonts.push(url.split('/').pop()!);
	});
	return {
		fonts,
		async scriptTexts() {
			return Promise.all(scripts.map((s) => s.text));
		}
	};
}

async function openStudio(options: OpenOptions) {
	const stream = await createStreamDirectly();
	const w = await openPage({ ...options, session: { [ownerKey(stream.slug)]: stream.ownerSecret } });
	const loads = await watchLoads(w.page);
	await w.page.goto(`${appUrl}/broadcast/${stream.slug}`);
	await expect.poll(() => w.page.locator('h1').textContent()).toBe('Pronto para transmitir');
	await w.page.waitForLoadState('networkidle');
	return { ...w, loads };
}

describe.skipIf(lackingStack())('what the pages load', () => {
	beforeEach(resetStandin);
	afterAll(closeBrowser);

	it('fetches only the latin font subsets for the interface\'s own texts', async () => {
		const w = await openPage();
		const loads = await watchLoads(w.page);
		await w.page.goto(`${appUrl}/`);
		await w.page.waitForLoadState('networkidle');
		await w.page.evaluate(() => document.fonts.ready);
		expect(loads.fonts.length).toBeGreaterThan(0);
		for (const font of loads.fonts) expect(font).toMatch(/^(ibm-plex-(sans|mono)|archivo)-latin-(\d00|wght)-normal\.[\w-]+\.woff2$/);
		await w.context.close();
	});

	it('keeps the native bridge and the window functions out of a plain browser, which loads the browser publisher', async () => {
		const w = await openStudio({});
		const texts = await w.loads.scriptTexts();
		expect(texts.some((t) => t.includes('start_stream'))).toBe(false);
		expect(texts.some((t) => t.includes('plugin:window|minimize'))).toBe(false);
		expect(texts.some((t) => t.includes('host-token'))).toBe(true);
		expect(texts.some((t) => t.includes('could not prepare connection'))).toBe(true);
		await w.context.close();
	});

	it('loads them in Chromium with a fake desktop shell, and neither the browser publisher nor the LiveKit client', async () => {
		const w = await openStudio({ shell: {} });
		const texts = await w.loads.scriptTexts();
		expect(texts.some((t) => t.includes('start_stream'))).toBe(true);
		expect(texts.some((t) => t.includes('plugin:window|minimize'))).toBe(true);
		expect(texts.some((t) => t.includes('host-token'))).toBe(false);
		expect(texts.some((t) => t.includes('could not prepare connection'))).toBe(false);
		await w.context.close();
	});

	it('stops the badge and the trace when the user asks for reduced motion', async () => {
		const motion = async (reducedMotion: 'reduce' | 'no-preference') => {
			const w = await openStudio({ shell: {} });
			await w.page.emulateMedia({ reducedMotion });
			await emitSnapshot(w.page, nativeSnapshot({ state: 'live', width: 1920, height: 1080, audio: 'active', live_since: Date.now() }));
			await w.page.locator('.aside .live .dot').waitFor();
			const result = await w.page.evaluate(() => {
				const dot = getComputedStyle(document.querySelector('.live .dot')!);
				const wave = document.querySelector('.trace[data-state="live"] .wave')!;
				return {
					dot: dot.animationName,
					wave: getComputedStyle(wave).animationName,
					waveWidth: wave.getBoundingClientRect().width / wave.parentElement!.getBoundingClientRect().width
				};
			});
			await w.context.close();
			return result;
		};
		expect(await motion('reduce')).toEqual({ dot: 'none', wave: 'none', waveWidth: 1 });
		const moving = await motion('no-preference');
		expect(moving.dot).not.toBe('none');
		expect(moving.wave).not.toBe('none');
		expect(moving.waveWidth).toBe(2);
	});

	it('renders the viewer route into the fallback document', async () => {
		const html = await (await fetch(`${appUrl}/s/abc123`)).text();
		expect(html).not.toContain('class="app-shell');
		const w = await openPage();
		await w.page.goto(`${appUrl}/s/abc123`);
		await w.page.locator('.app-shell').waitFor();
		// the slug reaches the page: its stream record is asked for, and the stand-in has none
		await expect.poll(() => w.page.locator('.stage .detail').textContent()).toBe('Transmissão não encontrada.');
		expect(await w.cspViolations()).toEqual([]);
		expect(w.consoleErrors).toEqual([]);
		await w.context.close();
	});
});
