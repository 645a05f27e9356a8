// Loaded on demand by the studio page inside the desktop window.
export { createNativePublisher } from './bridge';
