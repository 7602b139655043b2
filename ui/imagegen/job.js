// The one picture or video job of the whole interface: the image and video pages, the canvas, and
// the chat's and the agent's media answers all start their jobs through it.
//
// A starter claims the job before its first await and gives up when the claim is refused, so two
// clicks, or a page and the chat, never run two jobs. The shared fields of `S.img` follow the claim:
//   busy      "" when idle; "prep" from the claim until the first phase (a confirmation, a prompt being
//             written, pictures being read), then "loading" or "generating"
//   busyKind  "image" or "video": which page shows the running job
//   progress  the last [current step, total steps] of "image-progress" while generating, else null
//   t0        when the current phase began (milliseconds)
//   job       the claim itself: {kind, timer, place}; `place` is the canvas placeholder {x, y, w, h}
// Stopping releases the running claim at once; the stopped job's own last step then releases only its
// own claim, so it never clears a job begun since.
//
//   jobClaim(kind, tick)    the claim, or null while a job runs; `tick` runs every second until release
//   jobPhase(claim, phase)  sets busy and t0 (and clears progress); false when the claim was released
//   jobOwns(claim)          whether the claim still holds
//   jobRelease(claim)       stops the claim's timer; clears the shared fields only while it holds
//   jobStop()               releases the running claim as stopped and answers it, or null when idle
//   jobProgress(pair)       takes an "image-progress" payload; false when no job is generating
const IMG_JOB = (() => {
  function idle(img) {
    img.busy = '';
    img.busyKind = '';
    img.progress = null;
    img.t0 = 0;
    img.job = null;
  }

  function jobClaim(kind, tick) {
    const img = S.img;
    if (img.job || img.busy) return null;
    const claim = { kind, timer: null, place: null, stopped: false };
    img.job = claim;
    img.busy = 'prep';
    img.busyKind = kind;
    img.progress = null;
    img.t0 = Date.now();
    if (tick) claim.timer = setInterval(tick, 1000);
    return claim;
  }

  const jobOwns = (claim) => !!claim && S.img.job === claim;

  function jobPhase(claim, phase) {
    if (!jobOwns(claim)) return false;
    S.img.busy = phase;
    S.img.t0 = Date.now();
    S.img.progress = null;
    return true;
  }

  function jobRelease(claim) {
    if (!claim) return false;
    if (claim.timer !== null) clearInterval(claim.timer);
    claim.timer = null;
    if (!jobOwns(claim)) return false;
    idle(S.img);
    return true;
  }

  function jobStop() {
    const claim = S.img.job;
    if (!claim) {
      idle(S.img);
      return null;
    }
    claim.stopped = true;
    jobRelease(claim);
    return claim;
  }

  function jobProgress(pair) {
    if (S.img.busy !== 'generating' || !Array.isArray(pair) || pair.length < 2) return false;
    S.img.progress = [Number(pair[0]) || 0, Number(pair[1]) || 0];
    return true;
  }

  return Object.freeze({ jobClaim, jobPhase, jobOwns, jobRelease, jobStop, jobProgress });
})();
