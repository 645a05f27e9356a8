import type { Handle } from '@sveltejs/kit';

// WebKit holds the first paint until the text's web fonts have loaded: ask for the Latin faces
// together with the scripts and styles instead of after the first layout. Other subsets load only
// when a page shows their characters.
const latinFace = /-latin-(wght|\d+)-normal\.[\w-]+\.woff2$/;

export const handle: Handle = ({ event, resolve }) =>
	resolve(event, {
		preload: ({ type, path }) => type === 'js' || type === 'css' || (type === 'font' && latinFace.test(path))
	});
