import { afterEach, describe, expect, it, vi } from 'vitest'
import { apiCreateScript, apiDeleteScript, apiGetScript, apiRequest } from './api'

function mockFetch(response) {
  const fetchMock = vi.fn().mockResolvedValue(response)
  vi.stubGlobal('fetch', fetchMock)
  return fetchMock
}

function jsonResponse(status, body, statusText = '') {
  return new Response(JSON.stringify(body), { status, statusText })
}

afterEach(() => {
  vi.unstubAllGlobals()
})

describe('apiRequest', () => {
  it('resolves with the parsed body of a 2xx answer', async () => {
    mockFetch(jsonResponse(200, { id: 'abc' }))
    await expect(apiRequest('/api/x')).resolves.toEqual({ id: 'abc' })
  })

  it.each([
    ['the JSON error text', new Response('{"error":"rate limit exceeded"}', { status: 429, statusText: 'Too Many Requests' }), 'rate limit exceeded'],
    ['HTTP <status> for JSON without "error"', new Response('{"message":"x"}', { status: 502, statusText: 'Bad Gateway' }), 'HTTP 502'],
    ['HTTP <status> for an empty "error"', new Response('{"error":""}', { status: 500, statusText: 'Internal Server Error' }), 'HTTP 500'],
    ['HTTP <status> for a non-text "error"', new Response('{"error":42}', { status: 400 }), 'HTTP 400'],
    ['HTTP <status> for JSON null', new Response('null', { status: 503 }), 'HTTP 503'],
    ['the status text for a non-JSON body', new Response('<html>oops</html>', { status: 502, statusText: 'Bad Gateway' }), 'Bad Gateway'],
    ['HTTP <status> for a non-JSON body without status text', new Response('oops', { status: 504, statusText: '' }), 'HTTP 504'],
    ['the status text for an empty body', new Response('', { status: 404, statusText: 'Not Found' }), 'Not Found'],
  ])('fails with %s', async (_, response, message) => {
    mockFetch(response)
    await expect(apiRequest('/api/x')).rejects.toThrow(new Error(message))
  })

  it('fails with the parser message when a 2xx body is not JSON', async () => {
    mockFetch(new Response('not json', { status: 200 }))
    const err = await apiRequest('/api/x').catch((e) => e)
    expect(err).toBeInstanceOf(Error)
    expect(err.message).not.toBe('')
  })

  it('passes on the browser error when no answer arrives', async () => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')))
    await expect(apiGetScript('abc')).rejects.toThrow('Failed to fetch')
  })
})

describe('requests on the wire', () => {
  it('GET of a detail carries Content-Type application/json and the id unchanged', async () => {
    const fetchMock = mockFetch(jsonResponse(200, {}))
    await apiGetScript('a b')
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/api/scripts/a b')
    expect(init.method).toBeUndefined()
    expect(init.body).toBeUndefined()
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' })
  })

  it('create POSTs content, runtime, expires_in in that order, untrimmed', async () => {
    const fetchMock = mockFetch(jsonResponse(201, { id: 'x' }))
    await apiCreateScript({ expires_in: '7d', runtime: 'sh', content: '  echo hi\n' })
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/api/scripts')
    expect(init.method).toBe('POST')
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(init.body).toBe('{"content":"  echo hi\\n","runtime":"sh","expires_in":"7d"}')
  })

  it('DELETE sends no header and no body and percent-encodes the token', async () => {
    const fetchMock = mockFetch(new Response(null, { status: 204 }))
    await expect(apiDeleteScript('abc123XY', 'a+b/c=d&e f-_')).resolves.toBeUndefined()
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/api/scripts/abc123XY?token=a%2Bb%2Fc%3Dd%26e%20f-_')
    expect(init).toEqual({ method: 'DELETE' })
  })

  it.each([
    [404, '{"error":"script not found or invalid token"}'],
    [429, '{"error":"rate limit exceeded"}'],
    [400, 'plain text'],
    [500, ''],
  ])('DELETE answered %i fails with "delete failed"', async (status, body) => {
    mockFetch(new Response(body, { status }))
    await expect(apiDeleteScript('abc', 't')).rejects.toThrow(new Error('delete failed'))
  })
})
