// The account form's automation page: the packages inbox (the inboxes to watch, the local folder,
// automatic start, file options, custom transfer parameters) and the folders kept in sync. It edits
// the account's `automation_settings` object, which is saved with the account; members this page does
// not show are kept as they are.
import { h, button, iconButton, field, textInput, checkbox, select, chooseButton, inlineError, writeText, fieldError } from '../ui.js';
import { t as tr, N_ } from '../i18n.js';
import { invoke, errorText, log } from '../bridge.js';
import { isAbsolutePath, climbsOut, inSubfolders } from '../sync_sessions.js';

export const INBOX_KINDS = new Set(['nmx', 'enterprise']);
const MY_INBOX = 'MY';

// The inboxes the account watches: none when it has no automation or an empty list.
export function inboxesOf(account) {
  const a = account && account.automation_settings;
  return a && Array.isArray(a.package_operations) ? a.package_operations : [];
}

// "Z" time with milliseconds, as the inbox check asks the service with it.
function isoNow() {
  return new Date().toISOString();
}

function argsText(v) {
  if (v === undefined || v === null) return '';
  return typeof v === 'string' ? v : JSON.stringify(v, null, 2);
}

// The person's text as JSON when it parses, else the text itself; nothing for an empty field.
function argsValue(text) {
  const s = text.trim();
  if (!s) return undefined;
  try {
    return JSON.parse(s);
  } catch {
    return s;
  }
}

const DIRECTIONS = [['BOTH', N_('Both ways')], ['UP', N_('From this computer to the server')], ['DOWN', N_('From the server to this computer')]];

// The members of the signed-in user that the page keeps.
const USER_KEYS = ['user_id', 'user_name', 'user_email', 'org_id'];

// The address and the token a signed-in user was named for, as the person set them (no token entered:
// the account's own, whose refreshes keep its user). Another address or token may name another user.
export function signInKey(url, token) {
  return JSON.stringify([String(url || '').trim(), String(token || '').trim()]);
}

// Returns { element, read(signIn), identify(record, signIn), close() }: read() answers the object to
// save with the address and token `signIn` (signInKey), or undefined to save none (a refusal names the
// control it concerns); identify() asks the service who is signed in with the account record the form
// holds (`signIn` as read() takes it), or, given null, says that the form refuses its address and asks
// nothing; close() is called when the form has closed (or the page was replaced): an answer that comes
// later is dropped, since saving it then could overwrite a newer edit of the account.
// `onRefusal(error)`: the service's question was refused for a field of the form (its error names
// it), which the form shows there. `signedInWith`: the stored account's signInKey, for which its
// stored user holds.
export function automationPage(kind, stored, { onRefusal, signedInWith = null } = {}) {
  const base = stored && typeof stored === 'object' ? stored : null;
  const err = inlineError();
  const section = h('fieldset', { class: 'automation' }, h('legend', null, tr('Automation')));

  // ---- packages inbox
  let inboxRows = [];
  const inboxList = h('ul', { class: 'inbox-list', 'aria-label': tr('Inboxes to watch') });
  const addInboxRow = (op, enabled) => {
    const mine = op.inbox_id === MY_INBOX;
    const on = checkbox('inbox_enabled', enabled, { 'aria-label': mine ? tr('My inbox') : op.inbox_name || op.inbox_id });
    const id = mine ? null : textInput('inbox_id', op.inbox_id, { 'aria-label': tr('Shared inbox identifier'), placeholder: tr('Shared inbox identifier') });
    const name = mine ? null : textInput('inbox_name', op.inbox_name || '', { 'aria-label': tr('Shared inbox name'), placeholder: tr('Name (optional)') });
    // A cloud-service inbox lives in a workspace of the service.
    const cloud = kind === 'nmx';
    const workspace = cloud ? textInput('workspace_id', op.workspace_id || '', { 'aria-label': tr('Workspace identifier'), placeholder: tr('Workspace identifier') }) : null;
    const workspaceName = cloud ? textInput('workspace_name', op.workspace_name || '', { 'aria-label': tr('Workspace name'), placeholder: tr('Workspace name (optional)') }) : null;
    const row = { op, on, id, name, workspace, workspaceName };
    const li = h('li', { class: 'inbox-row', dataset: { inbox: op.inbox_id || '' } }, on,
      mine ? h('span', null, tr('My inbox')) : id, name, workspace, workspaceName,
      mine ? null : iconButton('trash', tr('Remove this inbox'), () => {
        inboxRows = inboxRows.filter((r) => r !== row);
        li.remove();
      }));
    row.li = li;
    inboxRows.push(row);
    inboxList.append(li);
  };
  const storedOps = base && Array.isArray(base.package_operations) ? base.package_operations : [];
  if (!storedOps.some((o) => o && o.inbox_id === MY_INBOX)) addInboxRow({ inbox_id: MY_INBOX, inbox_name: 'My inbox' /* text-ok: the stored name */ }, false);
  for (const op of storedOps) if (op && typeof op.inbox_id === 'string') addInboxRow(op, true);
  const addShared = button(tr('Add a shared inbox'), () => addInboxRow({ inbox_id: '' }, true), { class: 'add-inbox' });

  const pkgDir = textInput('packages_local_directory', base ? base.packages_local_directory : '', { placeholder: tr('Folder for downloaded packages') });
  const pkgDirField = field(tr('Download packages to'), pkgDir);
  pkgDirField.append(chooseButton('folder', pkgDir, err));
  const autoStart = checkbox('packages_auto_start', !base || base.packages_auto_start !== false);
  const overwrite = checkbox('overwrite', base && base.overwrite === true);
  const decrypt = checkbox('packages_passphrase_enabled', base && base.packages_passphrase_enabled === true);
  // Kept as the person sets it: skipping one's own packages needs the signed-in user's identifier
  // from the service, and until that is known the note says so (the inbox then skips nothing).
  const skipMine = checkbox('skip_my_packages', base && base.skip_my_packages === true);
  const storedUser = base && typeof base.user_id === 'string' && base.user_id
    ? Object.fromEntries(USER_KEYS.map((k) => [k, base[k]])) : null;
  let user = null;
  let userFor = null; // the signInKey the question was asked for
  let userError = null;
  let lookup = null;
  let asking = false;
  let refused = false; // the form refuses the address: nobody is asked with it
  let missing = null; // the member the question needs and the form lacks: 'url' or 'token'
  let closed = false;
  const userNote = h('p', { class: 'hint user-note', role: 'status', 'aria-live': 'polite' });
  // The user known for an address and token: the service's answer for them, else the stored user
  // while they are the stored ones (another address or token voids it, answered or not).
  const knownFor = (signIn) => {
    if (user && userFor === signIn) return user;
    return storedUser && signedInWith !== null && signIn === signedInWith ? storedUser : null;
  };
  const showUser = () => {
    const known = refused ? null : knownFor(userFor);
    if (known) writeText(userNote, tr('Signed in as {user}.', { user: known.user_name || known.user_email || known.user_id }));
    else if (refused) writeText(userNote, tr('The signed-in user is not known until the address is corrected; until then “Skip packages I sent” skips nothing.'));
    else if (asking) writeText(userNote, tr('The signed-in user is not known yet: asking the service. Until it is known, “Skip packages I sent” skips nothing.'));
    else if (userError) writeText(userNote, tr('The signed-in user is not known (the service did not give it: {error}), so “Skip packages I sent” skips nothing.', { error: userError }));
    else if (missing === 'url') writeText(userNote, tr('The signed-in user is not known until the address is entered; until then “Skip packages I sent” skips nothing.'));
    else writeText(userNote, tr('The signed-in user is not known until the token is entered; until then “Skip packages I sent” skips nothing.'));
  };
  // Asked anew for each address and token the form commits, so an answer for earlier ones is
  // neither shown nor saved. The form never waits for the answer: Save keeps the user already known
  // for what it saves (the stored one, for the stored address and token, until the service answers).
  const identify = (record, signIn = signedInWith) => {
    lookup = null;
    asking = false;
    user = null;
    userFor = signIn;
    userError = null;
    refused = record === null;
    missing = record && !record.url ? 'url' : record && !record.token ? 'token' : null;
    if (!INBOX_KINDS.has(kind) || !record || missing) {
      showUser();
      return;
    }
    const mineLookup = {};
    lookup = mineLookup;
    asking = true;
    showUser();
    invoke('get_account_user', { account: record }).then((u) => {
      if (closed) {
        log('info', 'The service answered about the signed-in user after the account form had closed: not saved');
        return;
      }
      if (lookup !== mineLookup) return;
      user = u && typeof u.user_id === 'string' && u.user_id ? u : null;
      userError = user ? null : tr('no identifier');
      asking = false;
      showUser();
    }, (e) => {
      if (closed) {
        log('info', 'The service answered about the signed-in user after the account form had closed: not saved');
        return;
      }
      if (lookup !== mineLookup) return;
      user = null;
      asking = false;
      // Refused for a field of the form (an address the program refuses): that field says why.
      if (e && typeof e === 'object' && e.data && typeof e.data === 'object' && e.data.field === 'url') {
        refused = true;
        if (onRefusal) onRefusal(e);
      } else {
        userError = errorText(e);
      }
      showUser();
    });
  };
  userFor = signedInWith;
  showUser();
  // The date stays the stored one once set (the program keeps it); a new setup starts now.
  const since = textInput('last_package_download_date', base && base.last_package_download_date ? base.last_package_download_date : isoNow(),
    { disabled: Boolean(base && base.last_package_download_date), placeholder: '2024-05-01T09:30:00.000Z' });
  const pkgArgs = h('textarea', { name: 'packages_custom_transfer_args', rows: 2, placeholder: '{"target_rate_kbps": 5000}' });
  pkgArgs.value = argsText(base && base.packages_custom_transfer_args);

  if (INBOX_KINDS.has(kind)) {
    section.append(h('h3', null, tr('Packages inbox')),
      h('p', { class: 'hint' }, tr('Packages sent to the selected inboxes are downloaded to the folder below.')),
      inboxList, h('div', { class: 'button-row' }, addShared),
      pkgDirField,
      field(tr('Download new packages automatically'), autoStart),
      field(tr('Overwrite packages with the same name'), overwrite),
      field(tr('Decrypt packages with the saved passphrase'), decrypt),
      field(tr('Skip packages I sent'), skipMine), userNote,
      field(tr('Packages sent since (UTC)'), since),
      field(tr('Custom transfer parameters for packages (JSON)'), pkgArgs));
  }

  // ---- folders kept in sync
  const filesDir = textInput('files_local_directory', base ? base.files_local_directory : '', { placeholder: tr('Local folder') });
  const filesDirField = field(tr('Local folder to keep in sync'), filesDir);
  filesDirField.append(chooseButton('folder', filesDir, err));
  const remotes = h('textarea', { name: 'file_operations', rows: 2, placeholder: '/projects/shared' });
  const storedFiles = base && Array.isArray(base.file_operations) ? base.file_operations : [];
  remotes.value = storedFiles.map((f) => f && f.path).filter(Boolean).join('\n');
  const remoteLines = () => remotes.value.split('\n').map((s) => s.trim()).filter(Boolean);
  // Where each remote folder is kept stays as stored (a page stored without the choice keeps what it
  // did) until the person sets the box; a page that keeps no folder yet follows the lines typed.
  const subfolders = checkbox('files_local_subfolders', inSubfolders(base));
  let subfoldersSet = storedFiles.length > 0;
  subfolders.addEventListener('change', () => { subfoldersSet = true; });
  remotes.addEventListener('input', () => {
    if (!subfoldersSet) subfolders.checked = remoteLines().length > 1;
  });
  const direction = select('direction', DIRECTIONS.map(([v, label]) => [v, tr(label)]), (base && base.direction) || 'BOTH');
  const filesAuto = checkbox('files_auto_start', base && base.files_auto_start === true);
  const continuous = checkbox('continuous_mode', base && base.continuous_mode === true);
  const removeDeleted = checkbox('remove_deleted_items_from_target', base && base.remove_deleted_items_from_target === true);
  // The mount signatures go with deletions only: a signature file that is missing stops them.
  const localSig = textInput('local_mount_signature', base ? base.local_mount_signature : '', { placeholder: tr('Optional') });
  const remoteSig = textInput('remote_mount_signature', base ? base.remote_mount_signature : '', { placeholder: tr('Optional') });
  const localSigField = field(tr('Local mount signature file'), localSig,
    tr('Deletions are passed on only while this file exists, so a local folder that is not mounted does not empty the other side.'));
  const remoteSigField = field(tr('Remote mount signature file'), remoteSig, tr('The same for the remote folder.'));
  // Greyed and set apart while deletions are off, so it shows that they do nothing then.
  const signatures = h('div', { class: 'sub-fields mount-signatures' }, localSigField, remoteSigField);
  const signaturesFollow = () => {
    const off = !removeDeleted.checked;
    localSig.disabled = off;
    remoteSig.disabled = off;
    signatures.classList.toggle('disabled', off);
    for (const f of [localSigField, remoteSigField]) f.classList.toggle('disabled', off);
  };
  removeDeleted.addEventListener('change', signaturesFollow);
  signaturesFollow();
  const filesArgs = h('textarea', { name: 'files_custom_transfer_args', rows: 2, placeholder: '{"target_rate_kbps": 5000}' });
  filesArgs.value = argsText(base && base.files_custom_transfer_args);
  section.append(h('h3', null, tr('Folders kept in sync')),
    field(tr('Remote folders (one per line)'), remotes),
    filesDirField,
    field(tr('Keep each remote folder in a subfolder of its path'), subfolders,
      tr('Ticked, the remote folder /a/b is kept in sync with the subfolder a/b of the local folder. Unticked, the one remote folder is kept in sync with the local folder itself.')),
    field(tr('Direction'), direction),
    field(tr('Start syncing automatically'), filesAuto),
    field(tr('Keep syncing (continuous mode)'), continuous),
    field(tr('Remove from the target what was deleted at the source'), removeDeleted),
    signatures,
    field(tr('Custom sync parameters (JSON)'), filesArgs),
    err);

  function read(signIn = userFor) {
    const out = base ? { ...base } : {};
    // Only the selected inboxes are saved, without their selection mark.
    const ops = [];
    for (const r of inboxRows) {
      if (!r.on.checked) continue;
      const inboxId = r.id ? r.id.value.trim() : MY_INBOX;
      if (!inboxId) {
        throw fieldError(r.id, tr('Enter the identifier of each shared inbox, or remove it.'),
          () => inboxRows.includes(r) && r.on.checked && !r.id.value.trim());
      }
      const op = { ...r.op, inbox_id: inboxId };
      delete op.enabled;
      if (r.name) set(op, 'inbox_name', r.name.value.trim() || undefined);
      if (r.workspace) set(op, 'workspace_id', r.workspace.value.trim() || undefined);
      if (r.workspaceName) set(op, 'workspace_name', r.workspaceName.value.trim() || undefined);
      ops.push(op);
    }
    const paths = remoteLines();
    // Several folders in the local folder itself would overlap; ticking the box moves the one kept there.
    if (paths.length > 1 && !subfolders.checked) {
      throw fieldError(subfolders, tr('Several remote folders need a subfolder each: tick “Keep each remote folder in a subfolder of its path” (the folder kept in the local folder itself then moves to its subfolder).'),
        () => remoteLines().length > 1 && !subfolders.checked);
    }
    // A remote folder may be mirrored below the local folder: ".." would lead out of it.
    const climbing = paths.find(climbsOut);
    if (climbing) {
      throw fieldError(remotes, tr('A remote folder cannot have “..” in its path: {folder}', { folder: climbing }),
        () => remoteLines().some(climbsOut));
    }
    const files = paths.map((p) => storedFiles.find((f) => f && f.path === p) || { id: newId(), path: p });
    if (!base && !ops.length && !files.length) return undefined;
    if (INBOX_KINDS.has(kind)) {
      const dir = pkgDir.value.trim();
      if (ops.length && !dir) {
        throw fieldError(pkgDir, tr('Choose the folder that packages are downloaded to.'),
          () => inboxRows.some((r) => r.on.checked) && !pkgDir.value.trim());
      }
      // Downloads into a relative folder fail, while the inbox would count their packages as fetched.
      if (dir && !isAbsolutePath(dir)) {
        throw fieldError(pkgDir, tr('The folder for packages must be a full path that starts with /.'), () => relative(pkgDir));
      }
      set(out, 'packages_local_directory', dir || undefined);
      out.packages_auto_start = autoStart.checked;
      out.overwrite = overwrite.checked;
      out.packages_passphrase_enabled = decrypt.checked;
      out.skip_my_packages = skipMine.checked;
      // The signed-in user named for the address and token saved; none when none is known for them.
      const known = knownFor(signIn);
      for (const k of USER_KEYS) set(out, k, known && typeof known[k] === 'string' && known[k] ? known[k] : undefined);
      if (!since.disabled) {
        const d = since.value.trim();
        if (d && Number.isNaN(Date.parse(d))) {
          throw fieldError(since, tr('Enter the date as 2024-05-01T09:30:00.000Z.'),
            () => Boolean(since.value.trim()) && Number.isNaN(Date.parse(since.value.trim())));
        }
        set(out, 'last_package_download_date', d ? new Date(d).toISOString() : undefined);
      }
      set(out, 'packages_custom_transfer_args', argsValue(pkgArgs.value));
    }
    out.package_operations = ops;
    out.file_operations = files;
    const filesLocal = filesDir.value.trim();
    if (filesLocal && !isAbsolutePath(filesLocal)) {
      throw fieldError(filesDir, tr('The local folder to keep in sync must be a full path that starts with /.'), () => relative(filesDir));
    }
    if (files.length && filesAuto.checked && !filesLocal) {
      throw fieldError(filesDir, tr('Choose the local folder to keep in sync.'),
        () => remoteLines().length > 0 && filesAuto.checked && !filesDir.value.trim());
    }
    set(out, 'files_local_directory', filesLocal || undefined);
    out.files_local_subfolders = subfolders.checked;
    out.direction = direction.value;
    out.files_auto_start = filesAuto.checked;
    out.continuous_mode = continuous.checked;
    out.remove_deleted_items_from_target = removeDeleted.checked;
    set(out, 'local_mount_signature', localSig.value.trim() || undefined);
    set(out, 'remote_mount_signature', remoteSig.value.trim() || undefined);
    set(out, 'files_custom_transfer_args', argsValue(filesArgs.value));
    return out;
  }
  const close = () => {
    closed = true;
  };
  return { element: section, read, identify, close };
}

// A folder field holding a path that is not a full one.
function relative(input) {
  const dir = input.value.trim();
  return Boolean(dir) && !isAbsolutePath(dir);
}

function set(obj, key, value) {
  if (value === undefined) delete obj[key];
  else obj[key] = value;
}

function newId() {
  return crypto.randomUUID ? crypto.randomUUID() : `f-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}
