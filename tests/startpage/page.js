'use strict';
// Loads the real start page into jsdom with a fake bridge, a fake fetch and a clock the test
// moves by hand, so the 400 ms poll runs without real waiting.

const fs = require('node:fs');
const path = require('node:path');
const {JSDOM, VirtualConsole} = require('jsdom');

const ui = path.join(__dirname, '..', '..', 'ui');
const html = fs.readFileSync(path.join(ui, 'index.html'), 'utf8');
const script = fs.readFileSync(path.join(ui, 'start.js'), 'utf8');

// Lets every promise that is already settled run its handlers.
const settle = () => new Promise((resolve) => setImmediate(resolve));

function fakeClock(window) {
    const clock = {now: 0, timers: new Map(), next: 1};
    const add = (fn, ms, every) => {
        const id = clock.next++;
        clock.timers.set(id, {at: clock.now + ms, fn, every});
        return id;
    };
    window.setTimeout = (fn, ms = 0) => add(fn, ms, 0);
    window.setInterval = (fn, ms = 0) => add(fn, ms, ms);
    window.clearTimeout = window.clearInterval = (id) => clock.timers.delete(id);
    clock.advance = async (ms) => {
        const end = clock.now + ms;
        for (;;) {
            let due = null;
            for (const [id, t] of clock.timers) {
                if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
            }
            if (!due) break;
            const [id, t] = due;
            clock.now = t.at;
            if (t.every)
                t.at += t.every;
            else
                clock.timers.delete(id);
            t.fn();
            await settle();
        }
        clock.now = end;
        await settle();
    };
    return clock;
}

// status: the status the fake `status` command answers (settable later through page.status).
// answers: command name -> function(args) giving the answer; a throw becomes a rejection.
// reach: function(url, options) for the page's fetch; by default it never answers.
// stillness: whether the system asks for reduced motion (later through page.setStillness).
async function openPage({status, answers = {}, reach, stillness = false} = {}) {
    const logged = [];
    const virtualConsole = new VirtualConsole();
    virtualConsole.on('error', (...args) => logged.push(args.map(String).join(' ')));
    virtualConsole.on('jsdomError', (error) => logged.push(String(error)));
    const dom = new JSDOM(html.replace('<script src="start.js"></script>', ''), {
        url: 'https://app.invalid/index.html',
        runScripts: 'dangerously',
        virtualConsole,
    });
    const window = dom.window;
    const document = window.document;
    const clock = fakeClock(window);
    const page =
        {window, document, clock, logged, status, stillness, source: html, calls: [], fetches: []};
    // jsdom has no media queries; the page asks only for reduced motion, which
    // page.setStillness changes as the system would.
    const listeners = [];
    window.matchMedia = (query) => ({
        media: query,
        get matches() { return query === '(prefers-reduced-motion: reduce)' && page.stillness; },
        addEventListener: (type, listener) => type === 'change' && listeners.push(listener),
    });
    page.setStillness = (stillness) => {
        page.stillness = stillness;
        for (const listener of listeners) listener();
    };

    window.__pageBridge = {
        invoke(command, args) {
            // The real bridge sends JSON, so the page's object is checked as JSON.
            page.calls.push({command, args: JSON.parse(JSON.stringify(args))});
            if (answers[command]) {
                return new Promise((resolve) => resolve(answers[command](args)));
            }
            return Promise.resolve(command === 'status' ? page.status : null);
        },
    };
    window.fetch = (url, options) => {
        page.fetches.push({url, options: {...options}});
        return reach ? reach(url, options) : new Promise(() => {});
    };

    const element = document.createElement('script');
    element.textContent = script;
    document.body.append(element);
    await settle();

    page.section = document.getElementById('state');
    page.commands = (name) => page.calls.filter((c) => c.command === name);
    page.polls = () => page.commands('status').length;
    page.button = (label) => {
        const found =
            [...page.section.querySelectorAll('button')].find((b) => b.textContent === label);
        if (!found) throw new Error(`no button "${label}" in: ${page.section.textContent}`);
        return found;
    };
    page.click = async (label) => {
        page.button(label).click();
        await settle();
    };
    // What a person sees in the section, one line per element of interest.
    page.view =
        () => [...page.section.querySelectorAll('h2, p, pre, input, button')].map((node) => {
            const cls = node.getAttribute('class');
            const name = node.localName + (cls ? '.' + cls.trim().split(/\s+/).join('.') : '');
            if (node.localName === 'input') {
                return `${name}[${node.type}] "${node.value}" placeholder="${node.placeholder}"`;
            }
            return `${name}${node.hidden ? ' (hidden)' : ''}: ${node.textContent}`;
        });
    return page;
}

module.exports = {
    openPage,
    settle
};
