import { useEffect, useState } from 'react'
import { Link, useParams } from 'react-router-dom'
import { apiGetScript } from '../api'
import { formatInstant } from '../format'
import CommandBox from '../components/CommandBox'
import ScriptViewer from '../components/ScriptViewer'

export default function ScriptPage() {
  const { id } = useParams()
  const [script, setScript] = useState(null)
  const [loading, setLoading] = useState(true)
  const [error, setError] = useState(null)

  useEffect(() => {
    let current = true
    setScript(null)
    setError(null)
    setLoading(true)
    apiGetScript(id)
      .then(
        (data) => {
          if (current) setScript(data)
        },
        (err) => {
          if (current) setError(err instanceof Error ? err.message : '加载失败')
        },
      )
      .finally(() => {
        if (current) setLoading(false)
      })
    // An answer for an id the page no longer shows is dropped.
    return () => {
      current = false
    }
  }, [id])

  if (loading) {
    return (
      <div className="flex justify-center py-20">
        <span className="text-gray-500 animate-pulse">加载中...</span>
      </div>
    )
  }

  if (error !== null || !script) {
    return (
      <div className="flex flex-col items-center text-center py-20">
        <div className="text-6xl mb-4">😕</div>
        <h2 className="text-xl font-bold mb-2">脚本不存在或已过期</h2>
        <p className="text-gray-400 mb-6">{error ?? ''}</p>
        <Link to="/" className="text-blue-400 hover:underline">
          创建新脚本
        </Link>
      </div>
    )
  }

  const command = `curl ${window.location.origin}/raw/${script.id} | ${script.runtime}`

  return (
    <div>
      <Link
        to="/"
        className="inline-block mb-6 text-sm text-gray-500 hover:text-blue-400 transition-colors"
      >
        ← 返回首页
      </Link>
      <div className="flex items-center gap-3 mb-6">
        <h1 className="text-2xl font-bold font-mono">{script.id}</h1>
        <span className="px-2 py-0.5 text-xs text-blue-400 bg-blue-600/20 border border-blue-600/30 rounded-full">
          {script.runtime}
        </span>
        <span className="text-xs text-gray-500">{formatInstant(script.expires_at)} 过期</span>
      </div>
      <ScriptViewer content={script.content} runtime={script.runtime} />
      <div className="mt-8">
        <CommandBox command={command} />
      </div>
      <div className="mt-8 text-center">
        <Link
          to={`/s/${script.id}/delete`}
          className="text-xs text-gray-600 hover:text-red-400 transition-colors"
        >
          删除此脚本
        </Link>
      </div>
    </div>
  )
}
