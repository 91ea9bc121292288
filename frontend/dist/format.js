// Shared by the start page and the operator page: durations, sizes and CPU
// time as people read them. Plain functions on the page's global scope.
"use strict";

// A duration in milliseconds: "0 s", "45 s", "3 min 20 s", "2 h 5 min", "3 d 4 h".
function fmtDuration(ms) {
  if (typeof ms !== "number" || !isFinite(ms) || ms < 0) return "—";
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + " s";
  const m = Math.floor(s / 60);
  if (m < 60) return m + " min" + (s % 60 ? " " + (s % 60) + " s" : "");
  const h = Math.floor(m / 60);
  if (h < 24) return h + " h" + (m % 60 ? " " + (m % 60) + " min" : "");
  const d = Math.floor(h / 24);
  return d + " d" + (h % 24 ? " " + (h % 24) + " h" : "");
}

// A byte count: "512 B", "1.5 KiB", "48.2 MiB".
function fmtBytes(n) {
  if (typeof n !== "number" || !isFinite(n) || n < 0) return "—";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? String(n) : n.toFixed(n < 10 ? 2 : 1)) + " " + units[i];
}

// CPU time in microseconds: "0.35 s" below a minute, else as a duration.
function fmtCpu(usec) {
  if (typeof usec !== "number" || !isFinite(usec) || usec < 0) return "—";
  if (usec < 60e6) return (usec / 1e6).toFixed(2) + " s";
  return fmtDuration(usec / 1000);
}

// A time of the gateway's (RFC 3339) in the reader's local time.
function fmtTime(rfc3339) {
  if (typeof rfc3339 !== "string" || rfc3339 === "") return "—";
  const t = new Date(rfc3339);
  return isNaN(t.getTime()) ? rfc3339 : t.toLocaleString();
}
