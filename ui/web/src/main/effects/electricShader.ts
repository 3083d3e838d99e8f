// The electric outline's shaders: strands that wander around the picture's distance field, its
// precomputed glow, sparks between outline points, the pointer's heat and the ripples of presses.

export const MAX_SPARKS = 5;
export const MAX_RIPPLES = 3;

export const electricVertex = /* glsl */ `#version 300 es
in vec2 position;
in vec2 uv;
out vec2 vUv;
void main() {
  vUv = uv;
  gl_Position = vec4(position, 0.0, 1.0);
}
`;

export const electricFragment = /* glsl */ `#version 300 es
precision highp float;
precision highp int;
in vec2 vUv;
out vec4 outColour;

uniform sampler2D uField[2];   // 0 current, 1 previous
uniform sampler2D uGlow[2];
uniform vec4 uMap[2];          // origin x, origin y, fit, glow offset
uniform vec4 uSize[2];         // field width, height, glow width, height
uniform vec2 uResolution;      // CSS pixels
uniform float uMorph;
uniform float uUnit;
uniform float uTime;
uniform float uPresence;
uniform vec3 uHover;           // spring x, y, power
uniform float uHoverRadius;
uniform vec4 uRipples[${MAX_RIPPLES}];
uniform float uRippleBoost;
uniform float uFlash;
uniform vec3 uColour;
uniform vec3 uGlowColour;
uniform float uIntensity;
uniform float uGlowAmount;
uniform float uThickness;
uniform float uStrands;
uniform float uBend;
uniform float uCrackle;
uniform float uFlicker;
uniform float uFill;
uniform float uInk;
uniform vec4 uSparkEnds[${MAX_SPARKS}];   // start, end in CSS pixels
uniform vec4 uSparkShape[${MAX_SPARKS}];  // bow, strength, seed, unused

const float PI = 3.14159265;

uint hash(uint x) {
  x ^= x >> 16; x *= 0x7feb352du; x ^= x >> 15; x *= 0x846ca68bu; x ^= x >> 16;
  return x;
}

void corner(ivec2 c, float seed, out vec2 g0, out vec2 g1) {
  uint h = hash(uint(c.x) * 0x8da6b343u + uint(c.y) * 0xd8163841u + uint(int(seed)) * 0xcb1ab31fu);
  vec4 b = vec4(float(h & 255u), float((h >> 8) & 255u), float((h >> 16) & 255u), float(h >> 24)) / 127.5 - 1.0;
  g0 = b.xy;
  g1 = b.zw;
}

// Two channels of gradient noise and their gradients (columns of the Jacobian).
vec2 drift(vec2 q, float seed, out mat2 jac) {
  vec2 i = floor(q);
  vec2 f = q - i;
  ivec2 c = ivec2(i);
  vec2 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
  vec2 du = 30.0 * f * f * (f * (f - 2.0) + 1.0);
  vec2 a0, a1, b0, b1, c0, c1, d0, d1;
  corner(c, seed, a0, a1);
  corner(c + ivec2(1, 0), seed, b0, b1);
  corner(c + ivec2(0, 1), seed, c0, c1);
  corner(c + ivec2(1, 1), seed, d0, d1);
  vec2 value;
  vec2 grad[2];
  for (int k = 0; k < 2; k++) {
    vec2 ga = k == 0 ? a0 : a1;
    vec2 gb = k == 0 ? b0 : b1;
    vec2 gc = k == 0 ? c0 : c1;
    vec2 gd = k == 0 ? d0 : d1;
    float va = dot(ga, f);
    float vb = dot(gb, f - vec2(1.0, 0.0));
    float vc = dot(gc, f - vec2(0.0, 1.0));
    float vd = dot(gd, f - vec2(1.0, 1.0));
    float k4 = va - vb - vc + vd;
    value[k] = va + u.x * (vb - va) + u.y * (vc - va) + u.x * u.y * k4;
    grad[k] = ga + u.x * (gb - ga) + u.y * (gc - ga) + u.x * u.y * (ga - gb - gc + gd)
      + du * (u.yx * k4 + vec2(vb - va, vc - va));
  }
  jac = mat2(grad[0], grad[1]);
  return value;
}

float wobble(vec2 q, float seed) {
  mat2 j;
  return drift(q, seed, j).x;
}

float fieldAt(int slot, vec2 p) {
  vec4 map = uMap[slot];
  vec2 size = uSize[slot].xy;
  vec2 a = (p - map.xy) / map.z;
  vec2 c = clamp(a, vec2(0.5), size - 0.5);
  float v = slot == 0 ? texture(uField[0], c / size).r : texture(uField[1], c / size).r;
  return (v + length(a - c)) * map.z;
}

vec2 glowAt(int slot, vec2 p) {
  vec4 map = uMap[slot];
  vec2 uvg = ((p - map.xy) / map.z - map.w) / (4.0 * uSize[slot].zw);
  return slot == 0 ? texture(uGlow[0], uvg).rg : texture(uGlow[1], uvg).rg;
}

float shape(vec2 p, float k) {
  float current = fieldAt(0, p);
  return k >= 1.0 ? current : mix(fieldAt(1, p), current, k);
}

vec2 aura(vec2 p, float k) {
  vec2 current = glowAt(0, p);
  return k >= 1.0 ? current : mix(glowAt(1, p), current, k);
}

vec2 profile(float x, float y, float w) {
  return vec2(exp(-x * x / (0.5 * w * w)) + 0.6 * exp(-abs(y) / (2.2 * w)), 0.5 * exp(-abs(y) / (4.5 * w)));
}

vec2 wander(vec2 p, float t, float s, float reach, out mat2 jac, out vec2 sway) {
  vec2 q = p / uUnit;
  mat2 ja, jb, jc, jd;
  vec2 a = drift(0.028 * q + vec2(0.29 * t, 0.21 * t), s, ja);
  vec2 b = drift(0.085 * q + 0.4 * a + vec2(0.83 * t, -0.61 * t) + 17.0, s + 1.0, jb);
  vec2 c = drift(p / 9.0 + 0.6 * b + vec2(1.9 * t, 1.3 * t) + 5.0, s + 2.0, jc);
  vec2 d = drift(p / 4.1 + vec2(-2.7 * t, 2.2 * t) + 11.0, s + 3.0, jd);
  float bendAmount = 8.0 * uBend * reach;
  float rippleAmount = 3.2 * uBend * reach;
  float crinkle = 1.5 * uCrackle * reach;
  sway = (a * bendAmount + b * rippleAmount) * uUnit;
  jac = ja * (0.028 * bendAmount) + jb * (0.085 * rippleAmount) + jc * (crinkle / 9.0) + jd * (0.35 * crinkle / 4.1);
  return sway + (c + 0.35 * d) * crinkle;
}

void main() {
  vec2 p = vec2(vUv.x, 1.0 - vUv.y) * uResolution;
  float unit = uUnit;
  float t = uTime;

  vec2 push = vec2(0.0);
  float surge = 0.0;
  for (int r = 0; r < ${MAX_RIPPLES}; r++) {
    vec4 ripple = uRipples[r];
    if (ripple.w <= 0.0) continue;
    vec2 d = p - ripple.xy;
    float len = length(d);
    float front = (len - ripple.z * unit * 150.0) / (unit * 10.0);
    float envelope = exp(-front * front) * ripple.w * exp(-1.7 * ripple.z) * smoothstep(0.0, 8.0 * unit, len);
    push += d / max(len, 1.0) * envelope * cos(2.2 * front) * 7.5 * unit;
    surge += envelope;
  }
  vec2 pr = p - push;
  float m = uMorph;
  float k = m >= 1.0 ? 1.0 : smoothstep(0.0, 1.0, clamp(1.7 * m - 0.35 + 0.35 * wobble(0.018 * p / unit, 41.0), 0.0, 1.0));
  float transit = m < 1.0 ? sin(PI * m) : 0.0;
  float base = shape(pr, k);

  vec2 toHover = p - uHover.xy;
  float heat = min(uHover.z * exp(-dot(toHover, toHover) / (uHoverRadius * uHoverRadius)) + 1.4 * surge + 0.5 * transit, 2.0);
  float heatCap = min(uHover.z + 1.4 * uRippleBoost + 0.5 * transit, 2.0);
  float breath = 1.0 + 0.6 * uFlicker * wobble(vec2(2.1 * t, 7.0), 3.0);
  float grow = uPresence;

  vec3 light = vec3(0.0);
  float energy = 0.0;
  float hot = 0.0;

  vec2 halo = aura(pr, k);
  float bloom = (0.16 * halo.x + 0.08 * halo.y) * (1.0 - 0.65 * uInk) * uGlowAmount * (1.0 + 1.2 * heat);
  float body = smoothstep(0.75, -0.75, base) * uFill * (0.06 + 1.2 * min(halo.x, 1.0)) * (1.0 + 0.5 * heat);
  light += uGlowColour * bloom * grow * grow;
  energy += bloom * grow * grow;

  float reach = (16.0 * unit * uBend + 3.0 * uCrackle) * (1.0 + 0.9 * heatCap) + 20.0 * uThickness + 8.0;
  if (abs(base) < reach && grow > 0.0) {
    vec3 strandLight = vec3(0.0);
    float strandEnergy = 0.0;
    float fade = smoothstep(reach, 0.55 * reach, abs(base));
    float count = min(uStrands + 2.5 * heat, 6.0);
    float limit = min(uStrands + 2.5 * heatCap, 6.0);
    float R = (0.15 + 0.85 * grow) * (1.0 + 0.9 * heat);
    vec2 q = pr / unit;
    for (int i = 0; i < 6; i++) {
      float fi = float(i);
      if (fi >= limit) break;
      float present = clamp(count - fi, 0.0, 1.0);
      if (present <= 0.0) continue;
      float seed = 7.0 * fi + 3.0;
      float lead = i == 0 ? 1.0 : 0.0;
      mat2 J;
      vec2 sway;
      vec2 offset = wander(pr, t * (1.0 + 0.19 * fi), seed, R * (i == 0 ? 0.7 : 0.6 + 0.2 * fi), J, sway);
      vec2 warped = pr + offset;
      float here = shape(warped, k);
      vec2 s = vec2(shape(warped + vec2(1.0, 0.0), k) - here, shape(warped + vec2(0.0, 1.0), k) - here);
      float d = here / max(length(s + J * s), 0.3);
      float spread = shape(pr + sway, k);
      float swell = 0.5 + 0.5 * wobble(0.06 * q + vec2(0.9 * t, 5.1 * fi - 0.6 * t), seed + 8.0);
      float width = uThickness * (i == 0 ? 1.0 : 0.5) * (0.5 + swell);
      float visibility = i == 0 ? 1.0 : 0.3 + 0.45 * smoothstep(-0.25, 0.2, wobble(0.035 * q + vec2(0.21 * t, 3.7 * fi), seed + 5.0));
      float spark = 1.0 - 0.3 * uFlicker * (0.5 + 0.5 * wobble(vec2(6.0 * t, 2.3 * fi), seed + 6.0));
      float weight = max(visibility, 0.85 * heat) * spark * fade * present * (0.7 + 0.6 * swell);
      vec2 prof = profile(d, spread, width) * weight;
      float soft = 1.0 - uInk * (1.0 - lead) * 0.5;
      vec3 stroke = mix(uColour, uGlowColour, 0.65 * uInk * (1.0 - lead));
      float haze = uGlowAmount * (1.0 + heat) * (1.0 - 0.7 * uInk);
      strandLight += stroke * prof.x * soft + uGlowColour * prof.y * haze;
      strandEnergy += prof.x * soft + prof.y * haze;
      hot += exp(-d * d / (0.16 * width * width)) * lead * weight;
    }
    light += strandLight * grow;
    energy += strandEnergy * grow;
  }

  for (int n = 0; n < ${MAX_SPARKS}; n++) {
    vec4 ends = uSparkEnds[n];
    vec4 spec = uSparkShape[n];
    float strength = spec.y;
    if (strength < 0.002) continue;
    vec2 a = ends.xy;
    vec2 b = ends.zw;
    float L = max(length(b - a), 1.0);
    vec2 dir = (b - a) / L;
    vec2 rel = pr - a;
    float along = dot(rel, dir);
    float across = dot(rel, vec2(-dir.y, dir.x));
    float bow = spec.x;
    float margin = abs(bow) + uCrackle * (2.0 + 0.08 * L) + 12.0 * uThickness + 10.0;
    if (along < -margin || along > L + margin || abs(across) > margin) continue;
    float u = clamp(along / L, 0.0, 1.0);
    float taper = sin(PI * u);
    float bendSlope = along >= 0.0 && along <= L ? PI / L * cos(PI * u) : 0.0;
    float beyond = max(-along, 0.0) + max(along - L, 0.0);
    for (int c = 0; c < 2; c++) {
      float fc = float(c);
      float passWeight = c == 0 ? 1.0 : 0.45;
      float width = (c == 0 ? 0.9 : 0.6) * uThickness;
      float seed = floor(131.0 * spec.z) + 29.0 * fc + 7.0;
      float wave = max(0.3 * L, 14.0);
      float amp = uCrackle * (1.5 + 0.05 * L) * (c == 0 ? 1.0 : 1.5);
      float jag = 0.0;
      float jagSlope = 0.0;
      for (int o = 0; o < 3; o++) {
        mat2 jj;
        float fo = float(o);
        vec2 v = drift(vec2(along / wave + 3.0 * spec.z, t * (1.4 + 1.1 * fo)), seed + fo, jj);
        jag += v.x * amp;
        jagSlope += jj[0][0] * amp / wave;
        wave *= 0.42;
        amp *= 0.4;
      }
      float offset = (bow + jag) * taper;
      float slope = (bow + jag) * bendSlope + jagSlope * taper;
      float gap = length(vec2(beyond, (across - offset) / sqrt(1.0 + slope * slope)));
      vec2 prof = profile(gap, gap, width);
      light += (uColour * prof.x + uGlowColour * prof.y * uGlowAmount) * strength * passWeight;
      energy += (prof.x + prof.y * uGlowAmount) * strength * passWeight;
      if (c == 0) hot += exp(-gap * gap / (0.16 * width * width)) * strength;
    }
  }

  float gain = uIntensity * breath * (1.0 + 0.45 * heat) * (1.0 + 0.3 * uFlash) * 1.4;
  float alpha = 1.0 - exp(-energy * gain);
  vec3 colour = mix(1.0 - exp(-light * gain), alpha * light / max(energy, 0.0001), uInk);
  colour = mix(colour, vec3(alpha), clamp(hot * grow, 0.0, 1.0) * uInk * 0.85);
  float tint = (1.0 - exp(-1.2 * body * gain)) * grow * grow * (1.0 - 0.82 * uInk);
  colour += uGlowColour * tint * (1.0 - alpha);
  alpha += tint * (1.0 - alpha);

  float grain = (fract(52.9829189 * fract(0.06711056 * gl_FragCoord.x + 0.00583715 * gl_FragCoord.y)) - 0.5) / 255.0;
  alpha = clamp(alpha + grain, 0.0, 1.0);
  outColour = vec4(clamp(colour + grain, vec3(0.0), vec3(alpha)), alpha);
}
`;
