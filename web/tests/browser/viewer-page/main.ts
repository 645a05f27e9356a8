// Mounts the viewer page by itself, with the fake session module in place of the real one (the
// test's Vite server maps `$lib/viewer` and `$lib/env` to the fakes beside this file).
import { mount, unmount } from 'svelte';
import Page from '../../../src/routes/s/[slug]/+page.svelte';
import { viewerHarness } from './fake-viewer-state';

const page = mount(Page, { target: document.getElementById('app')!, props: { data: { slug: 'demo-slug' } } });
viewerHarness.leave = () => unmount(page);
viewerHarness.mounted = true;
