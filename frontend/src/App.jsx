import { Link, Route, Routes } from 'react-router-dom'
import HomePage from './pages/HomePage'
import ScriptPage from './pages/ScriptPage'
import DeletePage from './pages/DeletePage'

export default function App() {
  return (
    <div className="min-h-screen flex flex-col">
      <header className="border-b border-gray-800">
        <div className="max-w-4xl mx-auto p-4 flex items-center justify-between">
          <Link
            to="/"
            className="text-xl font-bold tracking-tight hover:text-blue-400 transition-colors"
          >
            <span className="text-blue-500">⚡</span> Runbolt
          </Link>
          <span className="text-sm text-gray-500">脚本快速转运行链接</span>
        </div>
      </header>
      <main className="flex-1 w-full max-w-4xl mx-auto px-4 py-8">
        <Routes>
          <Route path="/" element={<HomePage />} />
          <Route path="/s/:id" element={<ScriptPage />} />
          <Route path="/s/:id/delete" element={<DeletePage />} />
          <Route path="*" element={null} />
        </Routes>
      </main>
      <footer className="border-t border-gray-800 py-4 text-center text-xs text-gray-600">
        Runbolt
      </footer>
    </div>
  )
}
