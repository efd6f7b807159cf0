'use strict';

// Page state; a fresh load of the page starts it over.
let last = '';
let reaching = null;
let unreachable = null;

const section = document.getElementById('state');
const still = window.matchMedia('(prefers-reduced-motion: reduce)');

// The native side injects the bridge before this script runs; looking it up per call makes a
// missing bridge fail each call (and be logged) rather than stop the script at load.
function invoke(command, args) { return window.__pageBridge.invoke(command, args); }

// Builds an element without ever parsing text as HTML: paths, URLs and messages stay as given.
function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
        if (name === 'text')
            node.textContent = value;
        else if (name.startsWith('on'))
            node.addEventListener(name.slice(2), value);
        else
            node.setAttribute(name, value);
    }
    for (const child of children) {
        if (child === null || child === undefined || child === false || child === '') continue;
        node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
}

function later() { setTimeout(tick, 200); }

// A command button: it stays disabled until the view is redrawn.
function act(label, primary, run) {
    const button = el('button', {
        class: primary ? 'primary' : '',
        text: label,
        onclick: async () => {
            button.disabled = true;
            try {
                await run();
            } catch (error) {
                console.error(error);
            }
            later();
        },
    });
    return button;
}

const call = (command, args) => () => invoke(command, args);

function row(...buttons) { return el('div', {class: 'row'}, ...buttons); }

function detail(label, value) {
    return el('p', {class: 'muted'}, label, el('code', {text: value}));
}

function card(...children) { return el('div', {class: 'card'}, ...children); }

function starting(s) {
    return [
        el('p', {class: 'muted dots', text: 'Starting'}),
        s.data_dir ? detail('Data: ', s.data_dir) : null,
    ];
}

function needsData(s) {
    const field = el('input', {
        type: 'url',
        placeholder: 'tovrane.yourteam.com',
        'aria-label': 'The server\'s address',
    });
    if (s.server_hint) field.value = s.server_hint;
    const error = el('p', {class: 'bad', hidden: ''});
    // No browser validation: a bare host name is what people type, and the native side
    // completes it; its own refusals are shown below the field.
    const form =
        el('form', {
            class: 'row',
            novalidate: '',
            onsubmit: async (event) => {
                event.preventDefault();
                try {
                    await invoke('use_server', {url: field.value});
                    later();
                } catch (reason) {
                    error.textContent = String(reason);
                    error.hidden = false;
                }
            },
        },
           field, el('button', {class: 'primary', type: 'submit', text: 'Connect'}));
    return [
        card(
            el('h2', {text: 'Your team\'s Tovrane OS'}), el('p', {
                text:
                    'If Tovrane OS runs online for your team, enter its address. You\'ll sign in ' +
                    'with your name, password and a code from your phone.',
            }),
            form, error),
        card(
            el('h2', {text: 'Or keep the data on this computer'}), el('p', {
                text:
                    'Your companies, their records and files live in one folder here. Start a new ' +
                    'one, or choose the folder you already use (the one with workspace.json and ' +
                    'companies/).',
            }),
            row(act('Start a new folder', false, call('choose_data', {path: ''})),
                act('Choose a folder…', false, call('choose_data', {path: null}))),
            detail('New folder: ', s.suggested)),
    ];
}

function remote(s) {
    if (unreachable === s.url) return null;
    const shown = s.url.startsWith('https://') ? s.url.slice('https://'.length) : s.url;
    return [el('p', {class: 'muted dots', text: 'Connecting to ' + shown})];
}

function foreign(s) {
    return [card(
        el('h2', {text: 'An older Tovrane OS is running'}), el('p', {
            text:
                `An older version answers at ${s.url}, and the app can't tell which data folder ` +
                'it serves. If it serves this one, a second server would mean two writing the ' +
                'same records. Use it, or stop it (and update it) and try again.',
        }),
        row(act('Use that one', true, call('use_running', {url: s.url})),
            act('Try again', false, call('retry', {})),
            act('Choose another folder…', false, call('choose_data', {path: null}))),
        detail('This app\'s folder: ', s.data_dir))];
}

function failed(s) {
    const again = () => {
        unreachable = null;
        last = '';
        return invoke('retry', {});
    };
    const others = s.remote === true ?
        [act('Use another server or a folder…', false, call('choose_place', {}))] :
        [
            act('Choose another folder…', false, call('choose_data', {path: null})),
            act('Show the log', false, call('open_log', {}))
        ];
    return [card(
        el('h2',
           {text: s.remote === true ? 'Can\'t reach the server' : 'Tovrane OS couldn\'t start'}),
        el('pre', {text: s.message}), row(act('Try again', true, again), ...others),
        s.data_dir ? detail(s.remote === true ? 'Server: ' : 'Data: ', s.data_dir) : null)];
}

function ready() { return [el('p', {class: 'muted dots', text: 'Opening'})]; }

const views = new Map([
    ['starting', starting],
    ['needs_data', needsData],
    ['remote', remote],
    ['foreign', foreign],
    ['failed', failed],
    ['ready', ready],
]);

// The ellipsis of the "dots" views: none, one, two, three dots, a step every 300 ms. A timer of
// the page's own rather than a CSS animation, which keeps the engine's display refresh running at
// the display's rate for as long as it runs, although its picture changes only four times in
// 1.2 s. It runs only while a view shows dots and the system does not ask for reduced motion.
let dotsTimer = null;
let dotsStep = 0;

function stepDots() {
    if (still.matches) return animateDots();
    dotsStep = (dotsStep + 1) % 4;
    for (const node of section.querySelectorAll('.dots')) node.dataset.step = String(dotsStep);
}

// Starts or stops the steps to suit the view in place.
function animateDots() {
    const moving = !still.matches && section.querySelector('.dots') !== null;
    if (moving && dotsTimer === null) {
        dotsStep = 0;
        dotsTimer = setInterval(stepDots, 300);
    } else if (!moving && dotsTimer !== null) {
        clearInterval(dotsTimer);
        dotsTimer = null;
    }
}

still.addEventListener('change', animateDots);

function draw(s) {
    const key = JSON.stringify(s);
    if (key === last) return;
    last = key;
    const view = views.get(s.state);
    if (!view) return;
    const nodes = view(s);
    if (!nodes) return;
    section.replaceChildren(...nodes.filter(Boolean));
    animateDots();
    // After the view is in place, so that a failure card drawn by the request is not covered.
    if (s.state === 'remote') reach(s.url);
}

// A server that takes the connection and never answers, or answers a byte at a time, would
// keep the page connecting for ever: past this it counts as unreachable.
const REACH_DEADLINE_MS = 20000;

async function reach(url) {
    if (reaching === url) return;
    reaching = url;
    const abort = new AbortController();
    const deadline = setTimeout(() => abort.abort(), REACH_DEADLINE_MS);
    try {
        // Opaque answer: any answer at all means the server is there.
        await fetch(url + '/healthz', {mode: 'no-cors', cache: 'no-store', signal: abort.signal});
        await invoke('open_server', {});
    } catch (error) {
        unreachable = url;
        draw({
            state: 'failed',
            remote: true,
            data_dir: url,
            message:
                `No answer from ${url}. Check this computer is online and the address is right.`,
        });
    } finally {
        clearTimeout(deadline);
        reaching = null;
    }
}

async function tick() {
    if (reaching) return;
    try {
        draw(await invoke('status', {}));
    } catch (error) {
        console.error(error);
    }
}

tick();
setInterval(tick, 400);
