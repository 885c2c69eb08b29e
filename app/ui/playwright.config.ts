import { defineConfig } from '@playwright/test';

// Debian's Chromium, headless; no browser is ever downloaded.
export default defineConfig({
  testDir: 'e2e',
  testMatch: '*.e2e.ts',
  timeout: 90_000,
  expect: { timeout: 15_000 },
  workers: 2,
  reporter: [['list']],
  use: {
    headless: true,
    viewport: { width: 1100, height: 720 },
    launchOptions: { executablePath: process.env.CV_CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] },
  },
});
