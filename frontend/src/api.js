import { API_BASE } from './constants'

// Works out the message of a failed response: the server's "error" text when
// the body is JSON carrying one, otherwise the status text or "HTTP <status>".
async function failureMessage(res) {
  let data
  try {
    data = await res.json()
  } catch {
    return res.statusText || `HTTP ${res.status}`
  }
  const error = data !== null && typeof data === 'object' ? data.error : undefined
  if (typeof error === 'string' && error !== '') return error
  return `HTTP ${res.status}`
}

export async function apiRequest(path, options = {}) {
  const res = await fetch(API_BASE + path, {
    headers: { 'Content-Type': 'application/json' },
    ...options,
  })
  if (!res.ok) {
    throw new Error(await failureMessage(res))
  }
  return res.json()
}

export function apiCreateScript({ content, runtime, expires_in }) {
  return apiRequest('/api/scripts', {
    method: 'POST',
    body: JSON.stringify({ content, runtime, expires_in }),
  })
}

export function apiGetScript(id) {
  return apiRequest('/api/scripts/' + id)
}

// The delete answer's body is never read: every refusal reads "delete failed".
export async function apiDeleteScript(id, token) {
  const res = await fetch(
    API_BASE + '/api/scripts/' + id + '?token=' + encodeURIComponent(token),
    { method: 'DELETE' },
  )
  if (!res.ok) {
    throw new Error('delete failed')
  }
}
