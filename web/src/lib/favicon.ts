// The favicon stands alone, so it carries the theme's colours as plain values.
const svg =
	'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 40" fill="none">' +
	'<rect width="40" height="40" rx="9" fill="#0a0a0b"/>' +
	'<rect x="7" y="8" width="26" height="18" rx="3.5" stroke="#eceef0" stroke-width="2.4"/>' +
	'<path d="M20 26v3M14 31h12" stroke="#eceef0" stroke-width="2.4" stroke-linecap="round"/>' +
	'<circle cx="26" cy="13.5" r="2.8" fill="#e93f33"/>' +
	'</svg>';

export const favicon = `data:image/svg+xml,${encodeURIComponent(svg)}`;
