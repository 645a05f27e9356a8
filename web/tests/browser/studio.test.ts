import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import {
	apiRequests,
	appUrl,
	builtSettings,
	closeBrowser,
	createStreamDirectly,
	injectFault,
	lackingStack,
	openPage,
	ownerKey,
	resetStandin
} from './support';

describe.skipIf(lackingStack())('studio page in a browser', () => {
	beforeEach(resetStandin);
	afterAll(closeBrowser);

	it('shows the no-control panel without a secret in the tab and asks the service nothing', async () => {
		const stream = await createStreamDirectly();
		const w = await openPage();
		await w.page.goto(`${appUrl}/broadcast/${stream.slug}`);
		await expect.poll(() => w.page.locator('h2').textContent()).toBe('Controle da transmissão perdido');
		expect(await w.page.locator('.status .detail').textContent()).toBe(
			'O segredo de controle vive só nesta aba. Se você a fechou ou abriu o link em outro lugar, crie uma nova transmissão.'
		);
		expect(await w.page.locator('.status .glyph').textContent()).toBe('—');
		expect(await w.page.locator('.status .action a').getAttribute('href')).toBe('/');
		expect(await w.page.locator('.status .action button').textContent()).toBe('Criar nova transmissão');
		expect(await w.page.locator('.trace').first().getAttribute('data-state')).toBe('ended');
		expect((await apiRequests()).filter((r) => r.path.startsWith('/api/streams/'))).toEqual([]);
		expect(await w.cspViolations()).toEqual([]);
		expect(w.consoleErrors).toEqual([]);
		await w.context.close();
	});

	it.each([
		['an unknown slug', undefined],
		['status 500', { status: 500 }],
		['a body that is not JSON', { status: 200, body: 'not json' }],
		['a JSON array', { status: 200, body: '[1,2]' }]
	])('shows the not-found panel for %s', async (_, fault) => {
		const stream = await createStreamDirectly();
		const slug = fault ? stream.slug : 'no-such-stream';
		if (fault) await injectFault({ path: `^/api/streams/${slug}$`, method: 'GET', ...fault });
		const w = await openPage({ session: { [ownerKey(slug)]: 'whatever' } });
		await w.page.goto(`${appUrl}/broadcast/${slug}`);
		await expect.poll(() => w.page.locator('h2').textContent()).toBe('Transmissão não encontrada');
		expect(await w.page.locator('.status .detail').textContent()).toBe('Ela pode ter expirado.');
		expect(await w.page.locator('.status .glyph').textContent()).toBe('404');
		expect(await w.page.locator('.status .action button').textContent()).toBe('Voltar ao início');
		expect(await w.cspViolations()).toEqual([]);
		await w.context.close();
	});

	it('shows what a stream record says as text, and builds the viewer link from its own origin', async () => {
		const slug = 'a<b>"c d&e';
		const w = await openPage({ session: { [ownerKey(slug)]: 'secret' } });
		await w.page.route(`**/api/streams/${encodeURIComponent(slug)}`, (route) =>
			route.fulfill({
				status: 200,
				contentType: 'application/json',
				body: JSON.stringify({ mode: 'work', audioRequested: true, title: '<img src=x onerror=alert(1)>' })
			})
		);
		await w.page.goto(`${appUrl}/broadcast/${encodeURIComponent(slug)}`);
		await expect.poll(() => w.page.locator('h1').textContent()).toBe('Pronto para transmitir');
		expect(await w.page.locator('code.link').textContent()).toBe(`${appUrl}/s/${encodeURIComponent(slug)}`);
		const cells = await w.page.locator('.cluster .cell').evaluateAll((els) =>
			els.map((e) => [e.querySelector('.datalabel')!.textContent, e.querySelector('.value')!.textContent])
		);
		expect(cells).toEqual([
			['Resolução pedida', '1920×1080'],
			['FPS esperado', '30'],
			['Bitrate máx.', '8.0 Mbps'],
			['Navegador', 'Chrome'],
			['Áudio', 'Solicitado']
		]);
		const start = w.page.locator('.go button.btn');
		expect(await start.textContent()).toBe('Preparando…');
		expect(await start.isDisabled()).toBe(true);
		expect(await w.page.locator('.source-row').count()).toBe(0);
		expect(await w.page.locator('img').count()).toBe(0);
		expect(await w.cspViolations()).toEqual([]);
		expect(w.consoleErrors).toEqual([]);
		expect((await builtSettings()).PUBLIC_APP_URL).toBeTruthy();
		await w.context.close();
	});

	it('copies the viewer link and shows "Copiado" for a moment', async () => {
		const stream = await createStreamDirectly({ mode: 'gaming', audioRequested: false });
		const w = await openPage({ session: { [ownerKey(stream.slug)]: stream.ownerSecret } });
		await w.page.goto(`${appUrl}/broadcast/${stream.slug}`);
		const copy = w.page.locator('.link-row button');
		await expect.poll(() => copy.textContent()).toBe('Copiar link');
		await copy.click();
		await expect.poll(() => copy.textContent()).toBe('Copiado');
		expect(await w.page.evaluate(() => navigator.clipboard.readText())).toBe(`${appUrl}/s/${stream.slug}`);
		await expect.poll(() => copy.textContent(), { timeout: 4000 }).toBe('Copiar link');
		await w.context.close();
	});

	it('goes back to "Copiar link" 1.8 s after the first of two copies', async () => {
		const stream = await createStreamDirectly();
		const w = await openPage({ session: { [ownerKey(stream.slug)]: stream.ownerSecret } });
		await w.page.clock.install();
		await w.page.goto(`${appUrl}/broadcast/${stream.slug}`);
		const copy = w.page.locator('.link-row button');
		await expect.poll(() => copy.textContent()).toBe('Copiar link');
		// From here the page's time moves only as the test moves it, however slowly the steps run.
		await w.page.clock.pauseAt((await w.page.evaluate(() => Date.now())) + 1000);
		await copy.click();
		await expect.poll(() => copy.textContent()).toBe('Copiado');
		await w.page.clock.runFor(1000);
		await copy.click();
		await w.page.clock.runFor(700);
		expect(await copy.textContent()).toBe('Copiado');
		await w.page.clock.runFor(150);
		await expect.poll(() => copy.textContent()).toBe('Copiar link');
		await w.context.close();
	});
});
