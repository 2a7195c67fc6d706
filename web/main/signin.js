/* ---------- Sign-in ---------- */

function renderLogin() {
  const box = el('div', { class: 'login' }, el('div', { class: 'tile' }, icon('mark')), el('h1', { text: 'Quorrel' }));
  // The field in error wears the error look and names the error; one the
  // engine refused is described by the banner too. The focus goes to the
  // field in error, which reads its words out: no alert says them again.
  const field = (id, label, input, error, extra) => el('div', { class: 'field' },
    el('label', { for: id, text: label }), el('div', { class: 'input' + (input.getAttribute('aria-invalid') ? ' bad' : '') }, input, extra || null),
    el('div', { class: 'err', id: id + '-err', text: error }));
  // The spinner keeps the button's key, so the focus waits on it.
  const busy = LG.loading ? el('span', { class: 'spin', role: 'status', 'aria-label': 'Signing in', tabindex: '-1', 'data-k': 'signin' })
    : el('button', { class: 'wide primary', 'data-k': 'signin', 'aria-disabled': cannotAct(), onclick: submitLogin }, 'Sign in');
  // The agent going away, this form's own last answer, or why the agent
  // signed the account out (until the next sign-in), in that order.
  const bannerText = S.gone ? GONE + '. Start it again to sign in.' : LG.banner || loginErrorOf(B);
  // Focusable, for an error that is about no field: the focus on it reads
  // it out once. Reasons that come unasked are announced instead.
  const banner = bannerText ? el('div', { class: 'banner', id: 'lg-banner', 'data-k': 'lg-banner', tabindex: '-1', text: bannerText }) : '';
  // The fields the form's own last answer blames, while the banner shows it.
  const bad = (id) => !!LG.banner && bannerText === LG.banner && LG.bad.includes(id);
  const describedBy = (id) => id + '-err' + (bad(id) ? ' lg-banner' : '');
  const invalid = (id, error) => (error || bad(id) ? 'true' : null);
  // Traffic held back when the service ended the sign-in: the way out does
  // not wait for a sign-in.
  if (B.blocked === true && !S.gone) {
    box.append(el('section', { class: 'held', 'aria-labelledby': 'held-t' }, el('h2', { id: 'held-t', text: BLOCKED }),
      el('p', { text: HELD_SIGNED_OUT }), allowButton('wide')));
  }
  // What is typed is kept as it is typed, so a new state that draws the form
  // again loses none of it.
  const keep = (input, key) => { input.addEventListener('input', () => { LG[key] = input.value; }); return input; };
  if (!LG.sub) {
    const u = keep(el('input', { id: 'lg-u', 'data-k': 'lg-u', 'data-autofocus': true, type: 'text', autocomplete: 'username',
      placeholder: 'Required', autocapitalize: 'off', spellcheck: 'false', 'aria-describedby': describedBy('lg-u'),
      'aria-invalid': invalid('lg-u', LG.eu) }), 'u');
    u.value = LG.u;
    const p = keep(el('input', { id: 'lg-p', 'data-k': 'lg-p', type: LG.show ? 'text' : 'password', autocomplete: 'current-password',
      placeholder: 'If you have one', 'aria-describedby': describedBy('lg-p'), 'aria-invalid': invalid('lg-p', LG.ep) }), 'p');
    p.value = LG.p;
    const showBtn = el('button', { type: 'button', 'data-k': 'lg-show', 'aria-label': LG.show ? 'Hide password' : 'Show password',
      onclick: () => { LG.u = u.value; LG.p = p.value; LG.show = !LG.show; render(null, true); } }, LG.show ? 'Hide' : 'Show');
    box.append(el('p', { class: 'lead', text: 'Sign in to your account' }), banner,
      field('lg-u', 'Username', u, LG.eu), field('lg-p', 'Password', p, LG.ep, showBtn),
      el('div', { class: 'signin' }, busy),
      el('button', { class: 'textbtn', 'data-k': 'lg-mode', onclick: () => switchMode(true) }, 'Use subscription link'));
  } else {
    const l = keep(el('input', { id: 'lg-link', 'data-k': 'lg-link', 'data-autofocus': true, type: 'text', placeholder: 'https://…/sub/…',
      autocomplete: 'off', spellcheck: 'false', 'aria-describedby': describedBy('lg-link'),
      'aria-invalid': invalid('lg-link', LG.eu) }), 'link');
    l.value = LG.link;
    box.append(el('p', { class: 'lead', text: 'Paste your subscription link' }), banner,
      field('lg-link', 'Link', l, LG.eu),
      el('div', { class: 'signin' }, busy),
      el('button', { class: 'textbtn', 'data-k': 'lg-mode', onclick: () => switchMode(false) }, 'Use username instead'));
  }
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.tagName === 'INPUT') { e.preventDefault(); submitLogin(); }
  });
  return box;
}
// The focus follows to the new mode's field, where the user goes next.
function switchMode(sub) {
  LG.sub = sub;
  LG.banner = '';
  LG.eu = '';
  LG.ep = '';
  LG.bad = [];
  render('fade', false, false, mainField());
}
function mainField() { return LG.sub ? 'lg-link' : 'lg-u'; }
// Every sign-in error ends with the focus on what it is about: the field to
// fix, or the banner when it is about none (no answer, a refusal of the
// account itself), so its words are read out where the user is.
function showLoginError() {
  if (screenName() !== 'login') return;
  const target = LG.eu ? mainField() : LG.ep ? 'lg-p' : LG.bad[0] || 'lg-banner';
  render(null, true, false, target);
}
// The fields a refusal is about, by its words: besides its own texts
// ("Unknown username. …", "This subscription link is not valid.") the agent
// passes the service's on ("Wrong password. Try again."). Words that name
// no field (no answer, a disabled account, a sign-in that could not be
// saved) blame none.
function fieldsOf(text) {
  const words = String(text).toLowerCase();
  if (LG.sub) return /\blink\b|subscription/.test(words) ? ['lg-link'] : [];
  const fields = [];
  if (/\buser ?name/.test(words)) fields.push('lg-u');
  if (/password/.test(words)) fields.push('lg-p');
  return fields;
}
// A refusal: the answer to the sign-in, or a "loginError" that ended the wait.
function refuseLogin(text) {
  LG.loading = false;
  LG.banner = text;
  LG.bad = fieldsOf(text);
  showLoginError();
}
async function submitLogin() {
  if (LG.loading || goneRefuses()) return;
  const view = document.getElementById('view');
  const value = (id) => { const n = view.querySelector('#' + id); return n ? n.value : ''; };
  LG.banner = '';
  LG.eu = '';
  LG.ep = '';
  LG.bad = [];
  let name, args, unreachable;
  if (!LG.sub) {
    LG.u = value('lg-u');
    LG.p = value('lg-p');
    if (!LG.u.trim()) { LG.eu = 'Enter your username'; showLoginError(); return; }
    name = 'login'; args = { u: LG.u.trim(), p: LG.p };
    unreachable = NOT_RESPONDING + ' Restart Quorrel and try again.';
  } else {
    LG.link = value('lg-link');
    if (!/[0-9a-fA-F]{32}/.test(LG.link)) { LG.eu = 'Paste the full subscription link'; showLoginError(); return; }
    name = 'loginSub'; args = { link: LG.link.trim() };
    unreachable = NOT_RESPONDING;
  }
  LG.loading = true;
  LG.stale = loginErrorOf(B);
  render(null, true);
  let answer;
  try {
    answer = await bridge.act(name, args);
  } catch (e) {
    LG.loading = false;
    LG.banner = unreachable;
    showLoginError();
    return;
  }
  if (answer.error) {
    refuseLogin(String(answer.error));
    return;
  }
  // Accepted: the next state with "loggedIn" true replaces this screen.
  if (!LG.sub) {
    LG.p = '';
    if (screenName() === 'login') render(null, true);
  }
}

const SCREENS = {
  boot: renderBoot, quit: renderQuit, login: renderLogin, connect: renderHome, details: renderDetails, usage: renderUsage,
  settings: renderSettings, split: renderSplit, mode: renderMode, addapp: renderAddApp,
};

