// Records a canvas in headless Chromium with MediaRecorder, as a browser's screen recording is
// written: frames only while the canvas changes, none while it is still.
//   node record_canvas.mjs PHASES AUDIO OUT=MIME [OUT=MIME...]
// PHASES is a list such as "move:1,still:3,move:1" (seconds). While moving, a bar slides and the
// whole canvas shows the second since the start as its brightness (16 + 8 per second); while
// still, nothing is drawn. AUDIO "1" adds a tone track, as a microphone would. Every recorder
// runs on the same canvas at once; each file is written when its recording ends. Prints
// "wrote OUT" per file, or "unsupported MIME".
import { chromium } from "playwright-core";
import { chromiumOptions } from "./chromium.mjs";
import { writeFileSync } from "node:fs";

const [phases, audio, ...outputs] = process.argv.slice(2);
const targets = outputs.map((spec) => {
  const at = spec.indexOf("=");
  return { out: spec.slice(0, at), mime: spec.slice(at + 1) };
});

const browser = await chromium.launch(chromiumOptions(["--autoplay-policy=no-user-gesture-required"]));
try {
  const page = await browser.newPage();
  await page.goto("about:blank");
  const results = await page.evaluate(
    async ({ phases, audio, mimes }) => {
      const canvas = document.createElement("canvas");
      canvas.width = 320;
      canvas.height = 180;
      document.body.appendChild(canvas);
      const g = canvas.getContext("2d");
      const stream = canvas.captureStream();
      if (audio === "1") {
        const context = new AudioContext();
        const tone = context.createOscillator();
        const sink = context.createMediaStreamDestination();
        tone.connect(sink);
        tone.start();
        stream.addTrack(sink.stream.getAudioTracks()[0]);
      }
      const begun = performance.now();
      let x = 0;
      const draw = () => {
        const level = 16 + 8 * Math.floor((performance.now() - begun) / 1000);
        g.fillStyle = `rgb(${level},${level},${level})`;
        g.fillRect(0, 0, 320, 180);
        g.fillStyle = "rgb(255,255,255)";
        g.fillRect(x % 300, 160, 20, 20);
        x += 4;
      };
      const recorders = mimes.map((mime) => {
        if (!MediaRecorder.isTypeSupported(mime)) return null;
        const recorder = new MediaRecorder(stream, { mimeType: mime });
        const chunks = [];
        recorder.ondataavailable = (e) => chunks.push(e.data);
        const done = new Promise((resolve) => (recorder.onstop = () => resolve(new Blob(chunks))));
        return { recorder, done };
      });
      draw();
      for (const r of recorders) r?.recorder.start(1000);
      for (const [kind, seconds] of phases.split(",").map((p) => p.split(":"))) {
        const until = performance.now() + Number(seconds) * 1000;
        while (performance.now() < until) {
          if (kind === "move") draw();
          await new Promise((resolve) => requestAnimationFrame(resolve));
        }
      }
      for (const r of recorders) r?.recorder.stop();
      const encoded = [];
      for (const r of recorders) {
        if (!r) {
          encoded.push(null);
          continue;
        }
        const bytes = new Uint8Array(await (await r.done).arrayBuffer());
        let text = "";
        for (let i = 0; i < bytes.length; i += 0x8000) {
          text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        }
        encoded.push(btoa(text));
      }
      return encoded;
    },
    { phases, audio, mimes: targets.map((t) => t.mime) },
  );
  targets.forEach(({ out, mime }, k) => {
    if (results[k] === null) {
      console.log(`unsupported ${mime}`);
    } else {
      writeFileSync(out, Buffer.from(results[k], "base64"));
      console.log(`wrote ${out}`);
    }
  });
} finally {
  await browser.close();
}
