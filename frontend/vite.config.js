import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'

export default defineConfig({
  plugins: [react()],
  build: {
    // The server embeds this folder into its executable.
    outDir: '../backend/internal/assets/dist',
    emptyOutDir: true,
    rollupOptions: {
      output: {
        // Content hashes of letters and digits only.
        hashCharacters: 'base36',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: false,
    setupFiles: ['./src/test/setup.js'],
    include: ['src/**/*.test.{js,jsx}'],
  },
})
