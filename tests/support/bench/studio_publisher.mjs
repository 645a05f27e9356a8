// Our own in-browser publisher: the studio page in headed Chromium sharing a window (picked by its
// title) through getDisplayMedia, started with "Iniciar transmissão" like a host would.
import { launchCapturingChromium } from '../browsers/capturing_chromium.mjs';
import { treeMemoryKiB } from './window_publisher.mjs';

async function until(what, probe, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe().catch(() => null);
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`studio: ${what} not within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The stream (slug, owner secret) must exist already; mode "work" publishes at 30 fps, "gaming" at 60.
export async function startStudioPublisher({ app, stream, windowTitle, position }) {
  const browser = await launchCapturingChromium({ select: windowTitle, position, size: [760, 680] });
  try {
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(`${app}/`);
    await page.evaluate(({ slug, secret }) => sessionStorage.setItem(`brintor:owner:${slug}`, secret), { slug: stream.slug, secret: stream.ownerSecret });
    await page.goto(`${app}/broadcast/${encodeURIComponent(stream.slug)}`);
    const start = page.locator('.go button.btn');
    await until('ready', async () => (await start.textContent()) === 'Iniciar transmissão', 20_000);
    await start.click();
    await until('live', async () => (await page.locator('h1').textContent()) === 'No ar', 30_000);
    const cell = (label) =>
      page.evaluate((l) => [...document.querySelectorAll('.cluster .cell')].find((c) => c.querySelector('.datalabel')?.textContent === l)?.querySelector('.value')?.textContent ?? null, label);
    return {
      browserPid: browser.browserPid,
      cpuSeconds: browser.cpuSeconds,
      memoryKiB: () => treeMemoryKiB(browser.browserPid),
      // The page's own sending statistics: frames sent per second as the publisher measured them.
      sentFps: async () => Number(await cell('FPS real')) || null,
      sentSize: () => cell('Resolução real'),
      codec: () => cell('Codec'),
      async leave() {
        await page.getByRole('button', { name: 'Parar transmissão' }).click().catch(() => {});
        await until('ended', async () => (await page.locator('h1').textContent()) === 'Transmissão encerrada', 10_000).catch(() => {});
        await browser.close();
      },
    };
  } catch (err) {
    await browser.close();
    throw err;
  }
}
