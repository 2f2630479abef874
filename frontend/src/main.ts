import './styles.css';

// `npm run dev` runs in a plain browser: it gets the stand-in bridge. The built page never
// contains it (the condition is false at build time and the import is dropped).
if (import.meta.env.DEV && !window.__ZENTRIX__ && !new URLSearchParams(location.search).has('nobridge')) {
  const { installMockBridge, DEV_ANSWERS } = await import('./bridge/mock');
  installMockBridge(DEV_ANSWERS);
}
await import('./shell/app-root');
