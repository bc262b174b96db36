// Prefix of every API path: the app talks only to the origin it was loaded from.
export const API_BASE = ''

// Same names and order as the server's runtime catalogue.
export const RUNTIME_OPTIONS = [
  { value: 'bash', label: 'Bash' },
  { value: 'zsh', label: 'Zsh' },
  { value: 'sh', label: 'Sh' },
  { value: 'fish', label: 'Fish' },
  { value: 'python3', label: 'Python 3' },
  { value: 'node', label: 'Node.js' },
  { value: 'ruby', label: 'Ruby' },
  { value: 'php', label: 'PHP' },
]

// Same codes as the create endpoint accepts for expires_in.
export const EXPIRY_OPTIONS = [
  { value: '1h', label: '1 小时' },
  { value: '24h', label: '24 小时' },
  { value: '7d', label: '7 天' },
  { value: '30d', label: '30 天' },
]

// Longest script the form sends, in UTF-16 code units (String.length).
export const MAX_CONTENT_LENGTH = 16384
