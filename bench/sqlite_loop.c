// The store's floor for creates: inserts rows shaped like the server's into the scripts table,
// one BEGIN IMMEDIATE ... COMMIT per row, with the server's connection settings (WAL, synchronous
// FULL, a busy timeout), for a fixed time. No HTTP, no JSON, no logging: what the server's
// create path costs above this is its own.
//
//   cc -O2 -o sqlite_loop bench/sqlite_loop.c -lsqlite3
//   ./sqlite_loop <db file with the scripts table> <seconds> <content bytes>
//
// Prints one line of key=value pairs: inserts, seconds, per-insert latency p50/p99 in
// microseconds, and the CPU time the loop used per insert.
#define _GNU_SOURCE
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void die(sqlite3* db, const char* what) {
  fprintf(stderr, "sqlite_loop: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  exit(1);
}

static void exec(sqlite3* db, const char* sql) {
  char* msg = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &msg) != SQLITE_OK) {
    fprintf(stderr, "sqlite_loop: %s: %s\n", sql, msg ? msg : "?");
    exit(1);
  }
}

// The stored instant form: UTC, nanoseconds, trailing Z.
static void stamp(char out[96], long long add_seconds) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec + add_seconds;
  struct tm tm;
  gmtime_r(&secs, &tm);
  snprintf(out, 96, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec);
}

static void random_text(char* out, size_t n, const char* alphabet, size_t alen) {
  unsigned char raw[64];
  if (n > sizeof raw || getrandom(raw, n, 0) != (ssize_t)n) {
    fprintf(stderr, "sqlite_loop: getrandom failed\n");
    exit(1);
  }
  for (size_t i = 0; i < n; ++i) out[i] = alphabet[raw[i] % alen];
  out[n] = '\0';
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <db> <seconds> <content bytes>\n", argv[0]);
    return 2;
  }
  const double duration = atof(argv[2]);
  const size_t content_len = (size_t)atol(argv[3]);

  char* content = malloc(content_len + 1);
  for (size_t i = 0; i < content_len; ++i) content[i] = (i % 64 == 63) ? '\n' : 'a' + (i % 26);
  content[content_len] = '\0';

  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) die(db, "open");
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");

  sqlite3_stmt *ins = NULL, *begin = NULL, *commit = NULL;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO `scripts` (`id`,`content`,`runtime`,`admin_token`,"
                         "`expires_at`,`created_at`) VALUES (?,?,?,?,?,?)",
                         -1, &ins, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "COMMIT", -1, &commit, NULL) != SQLITE_OK) {
    die(db, "prepare");
  }

  static const char kIdChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static const char kHex[] = "0123456789abcdef";
  size_t cap = 1 << 16, n = 0;
  double* lat = malloc(cap * sizeof *lat);
  struct rusage ru0, ru1;
  getrusage(RUSAGE_SELF, &ru0);
  const double start = now_s();
  double t = start;
  while (t - start < duration) {
    char id[9], token[65], expires[96], created[96];
    random_text(id, 8, kIdChars, 62);
    random_text(token, 64, kHex, 16);
    stamp(expires, 3600);
    stamp(created, 0);
    const double t0 = now_s();
    if (sqlite3_step(begin) != SQLITE_DONE) die(db, "begin");
    sqlite3_reset(begin);
    sqlite3_bind_text(ins, 1, id, 8, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, content, (int)content_len, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, "bash", 4, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, token, 64, SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, expires, 30, SQLITE_STATIC);
    sqlite3_bind_text(ins, 6, created, 30, SQLITE_STATIC);
    int rc = sqlite3_step(ins);
    sqlite3_reset(ins);
    if (rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT) die(db, "insert");
    if (sqlite3_step(commit) != SQLITE_DONE) die(db, "commit");
    sqlite3_reset(commit);
    t = now_s();
    if (n == cap) lat = realloc(lat, (cap *= 2) * sizeof *lat);
    lat[n++] = (t - t0) * 1e6;
  }
  getrusage(RUSAGE_SELF, &ru1);
  const double elapsed = t - start;
  const double cpu = (double)(ru1.ru_utime.tv_sec - ru0.ru_utime.tv_sec) +
                     (double)(ru1.ru_stime.tv_sec - ru0.ru_stime.tv_sec) +
                     (double)(ru1.ru_utime.tv_usec - ru0.ru_utime.tv_usec) / 1e6 +
                     (double)(ru1.ru_stime.tv_usec - ru0.ru_stime.tv_usec) / 1e6;
  qsort(lat, n, sizeof *lat, cmp_double);
  printf("inserts=%zu seconds=%.3f p50_us=%.1f p99_us=%.1f cpu_us=%.1f\n", n, elapsed,
         n ? lat[n / 2] : 0.0, n ? lat[(size_t)((double)n * 0.99)] : 0.0,
         n ? cpu / (double)n * 1e6 : 0.0);
  sqlite3_finalize(ins);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  free(lat);
  free(content);
  return 0;
}
