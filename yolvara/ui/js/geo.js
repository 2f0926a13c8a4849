// Distances along polylines of [lat, lon] pairs, for drawing the covered part of a route.
(function () {
  'use strict';
  // The motion engine's radius (yolvara/motion/geo.hpp), so the page measures as it moves.
  const EARTH_RADIUS_M = 6371000;
  const rad = (d) => (d * Math.PI) / 180;

  function distanceM(a, b) {
    const dLat = rad(b[0] - a[0]);
    const dLon = rad(b[1] - a[1]);
    const h = Math.sin(dLat / 2) ** 2 + Math.cos(rad(a[0])) * Math.cos(rad(b[0])) * Math.sin(dLon / 2) ** 2;
    return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(h)));
  }

  function bearingDeg(a, b) {
    const y = Math.sin(rad(b[1] - a[1])) * Math.cos(rad(b[0]));
    const x = Math.cos(rad(a[0])) * Math.sin(rad(b[0])) -
      Math.sin(rad(a[0])) * Math.cos(rad(b[0])) * Math.cos(rad(b[1] - a[1]));
    return ((Math.atan2(y, x) * 180) / Math.PI + 360) % 360;
  }

  // The cycle the motion engine drives for a route mode: a loop closes back to its
  // start (when that adds a real segment), there-and-back runs the points reversed.
  function cycleFor(points, mode) {
    const pts = points.map((p) => [p[0], p[1]]);
    if (mode === 'loop' && pts.length > 2 && distanceM(pts[0], pts[pts.length - 1]) > 1) pts.push(pts[0]);
    if (mode === 'pingpong') return pts.concat(pts.slice(0, -1).reverse());
    return pts;
  }

  function cumulative(pts) {
    const cum = [0];
    for (let i = 1; i < pts.length; i++) cum.push(cum[i - 1] + distanceM(pts[i - 1], pts[i]));
    return cum;
  }

  // The point a fraction f of the way from a to b, linear in degrees, with the longitude
  // taken the short way round (a segment across the antimeridian crosses it) and brought
  // back into [-180, 180].
  function between(a, b, f) {
    let dLon = b[1] - a[1];
    if (dLon > 180) dLon -= 360;
    else if (dLon < -180) dLon += 360;
    let lon = a[1] + dLon * f;
    if (lon > 180) lon -= 360;
    else if (lon < -180) lon += 360;
    return [a[0] + (b[0] - a[0]) * f, lon];
  }

  // Prefix of the polyline up to `along` metres, ending at the interpolated point.
  function prefix(pts, cum, along) {
    if (pts.length === 0) return [];
    if (along <= 0) return [pts[0]];
    const out = [pts[0]];
    for (let i = 1; i < pts.length; i++) {
      if (cum[i] <= along) {
        out.push(pts[i]);
        continue;
      }
      const seg = cum[i] - cum[i - 1];
      const f = seg > 0 ? (along - cum[i - 1]) / seg : 0;
      out.push(between(pts[i - 1], pts[i], f));
      break;
    }
    return out;
  }

  // Point `along` metres into the polyline with the bearing of its segment.
  function pointAt(pts, cum, along) {
    const p = prefix(pts, cum, along);
    const last = p[p.length - 1];
    let i = Math.max(1, p.length - 1);
    i = Math.min(i, pts.length - 1);
    return { pos: last, heading: bearingDeg(pts[i - 1], pts[i]) };
  }

  function offset(from, headingDeg, distM) {
    const d = distM / EARTH_RADIUS_M;
    const h = rad(headingDeg);
    const lat1 = rad(from[0]);
    const lon1 = rad(from[1]);
    const lat2 = Math.asin(Math.sin(lat1) * Math.cos(d) + Math.cos(lat1) * Math.sin(d) * Math.cos(h));
    const lon2 = lon1 + Math.atan2(Math.sin(h) * Math.sin(d) * Math.cos(lat1), Math.cos(d) - Math.sin(lat1) * Math.sin(lat2));
    return [(lat2 * 180) / Math.PI, (((lon2 * 180) / Math.PI + 540) % 360) - 180];
  }

  window.YV.geo = { distanceM, bearingDeg, cycleFor, cumulative, between, prefix, pointAt, offset };
})();
