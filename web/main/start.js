/* ---------- Start ---------- */

// The age counters are bare text, rewritten once a second without a render.
// A plan can run out while the page is open, so its notice is checked too.
setInterval(() => {
  if (H.planSlot && H.planSlot.isConnected) refreshPlan();
  if (conn() !== 'on' || !active()) return;
  const text = age();
  if (H.age && H.age.isConnected) H.age.textContent = text;
  if (H.detailsAge && H.detailsAge.isConnected) H.detailsAge.textContent = text;
}, 1000);

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && !e.defaultPrevented) pop();
});

render(null);
const bridge = chooseBridge();
bridge.on(onState, onGone);
