// Formats a server instant (RFC 3339, up to nine fractional digits) in the
// viewer's time zone the way zh-CN shows date and time.
export function formatInstant(text) {
  // Date parsing is only specified for up to three fractional digits.
  const normalized = String(text).replace(/(\.\d{3})\d+/, '$1')
  return new Date(normalized).toLocaleString('zh-CN')
}
