// The validated public settings, as the viewer page reads them.
export const env = {
	PUBLIC_APP_URL: 'https://app.example',
	PUBLIC_DOWNLOAD_URL: 'https://app.example/download',
	PUBLIC_LIVEKIT_URL: 'wss://media.example'
};
