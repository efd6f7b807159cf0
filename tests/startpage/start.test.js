'use strict';

const {test} = require('node:test');
const assert = require('node:assert/strict');
const {openPage} = require('./page.js');

const NEEDS_DATA_INTRO =
    'If Tovrane OS runs online for your team, enter its address. You\'ll sign ' +
    'in with your name, password and a code from your phone.';
const NEEDS_DATA_LOCAL = 'Your companies, their records and files live in one folder here. ' +
    'Start a new one, or choose the folder you already use (the one with workspace.json and ' +
    'companies/).';
const FOREIGN_TEXT = (url) => `An older version answers at ${url}, and the app can't tell which ` +
    'data folder it serves. If it serves this one, a second server would mean two writing ' +
    'the same records. Use it, or stop it (and update it) and try again.';
const PLACEHOLDER = 'tovrane.yourteam.com';
const needsDataView = (field, suggested) =>
    ['h2: Your team\'s Tovrane OS',
     `p: ${NEEDS_DATA_INTRO}`,
     `input[url] "${field}" placeholder="${PLACEHOLDER}"`,
     'button.primary: Connect',
     'p.bad (hidden): ',
     'h2: Or keep the data on this computer',
     `p: ${NEEDS_DATA_LOCAL}`,
     'button: Start a new folder',
     'button: Choose a folder…',
     `p.muted: New folder: ${suggested}`,
];

test('the page shows "Starting…" before the first answer', async () => {
    const page = await openPage({status: new Promise(() => {})});
    assert.deepEqual(page.view(), ['p.muted: Starting…']);
    assert.equal(page.polls(), 1);
});

test('the page itself: mark, heading and nothing the content policy would block', async () => {
    const page = await openPage({status: new Promise(() => {})});
    const {document} = page;
    assert.equal(document.documentElement.lang, 'en');
    assert.equal(document.title, 'Tovrane OS');
    const mark = document.querySelector('main > svg.mark');
    assert.equal(mark.getAttribute('viewBox'), '33 8 134 256');
    assert.equal(mark.getAttribute('aria-hidden'), 'true');
    assert.deepEqual(
        [...mark.children].map((shape) => shape.getAttribute('class')),
        ['mk-shaft', 'mk-body', 'mk-lit', 'mk-lit', 'mk-shade']);
    assert.equal(document.querySelector('h1').textContent, 'Tovrane OS');
    assert.equal(document.querySelector('h1 > b').textContent, 'OS');
    assert.equal(page.section.getAttribute('aria-live'), 'polite');
    // Only start.js (by its hash) may run, and styles come from start.css alone.
    assert.deepEqual([...document.querySelectorAll('[style], style')], []);
    const scripts = page.source.match(/<script[^>]*>[^<]*<\/script>/g);
    assert.deepEqual(scripts, ['<script src="start.js"></script>']);
    assert.doesNotMatch(page.source, / on[a-z]+=/);
});

test('every view', async (t) => {
    const cases = [
        {
            status: {state: 'starting', data_dir: ''},
            view: ['p.muted.dots: Starting'],
        },
        {
            status: {state: 'starting', data_dir: '/home/ana/Tovrane OS'},
            view: ['p.muted.dots: Starting', 'p.muted: Data: /home/ana/Tovrane OS'],
        },
        {
            status: {state: 'needs_data', suggested: '/home/ana/Tovrane OS', server_hint: ''},
            view: needsDataView('', '/home/ana/Tovrane OS'),
        },
        {
            status: {state: 'needs_data', suggested: '/d', server_hint: 'tovrane.example'},
            view: needsDataView('tovrane.example', '/d'),
        },
        {
            status: {state: 'remote', url: 'https://team.example.com'},
            view: ['p.muted.dots: Connecting to team.example.com'],
        },
        {
            status: {state: 'foreign', url: 'http://127.0.0.1:8100', data_dir: ''},
            view: [
                'h2: An older Tovrane OS is running',
                `p: ${FOREIGN_TEXT('http://127.0.0.1:8100')}`,
                'button.primary: Use that one',
                'button: Try again',
                'button: Choose another folder…',
                'p.muted: This app\'s folder: ',
            ],
        },
        {
            status: {state: 'failed', message: 'exited with 1\n\n<b>log</b> tail', data_dir: '/d'},
            view: [
                'h2: Tovrane OS couldn\'t start',
                'pre: exited with 1\n\n<b>log</b> tail',
                'button.primary: Try again',
                'button: Choose another folder…',
                'button: Show the log',
                'p.muted: Data: /d',
            ],
        },
        {
            status: {state: 'failed', message: 'no port', data_dir: ''},
            view: [
                'h2: Tovrane OS couldn\'t start',
                'pre: no port',
                'button.primary: Try again',
                'button: Choose another folder…',
                'button: Show the log',
            ],
        },
        {
            status: {state: 'ready', url: 'http://127.0.0.1:8100'},
            view: ['p.muted.dots: Opening'],
        },
        {status: {state: 'sleeping'}, view: ['p.muted: Starting…']},
        {status: {state: 'toString'}, view: ['p.muted: Starting…']},
    ];
    for (const {status, view} of cases) {
        await t.test(JSON.stringify(status), async () => {
            const page = await openPage({status});
            assert.deepEqual(page.view(), view);
            // Texts from the status are never read as markup.
            assert.equal(page.section.querySelector('b'), null);
            assert.deepEqual(page.logged, []);
        });
    }
});

test('paths in the detail lines sit in code elements', async () => {
    const page = await openPage({status: {state: 'starting', data_dir: '/srv/a&b'}});
    assert.equal(page.section.querySelector('p.muted code').textContent, '/srv/a&b');
});

test('the address field accepts what people type', async () => {
    const page = await openPage(
        {status: {state: 'needs_data', suggested: '/d', server_hint: 'tovrane.example'}});
    const field = page.section.querySelector('input');
    assert.equal(field.getAttribute('aria-label'), 'The server\'s address');
    assert.equal(page.button('Connect').type, 'submit');
    // A bare host name is not a URL to the browser's own checks; it must still be sent as typed.
    field.value = 'team.example.com';
    await page.click('Connect');
    assert.deepEqual(page.commands('use_server'), [
        {command: 'use_server', args: {url: 'team.example.com'}},
    ]);
});

test('the poll polls every 400 ms and redraws only a changed status', async () => {
    const status = {state: 'needs_data', suggested: '/d', server_hint: ''};
    const page = await openPage({
        status,
        answers: {choose_data: () => new Promise(() => {})},
    });
    const field = page.section.querySelector('input');
    field.value = 'typed.example';
    field.focus();
    await page.click('Choose a folder…');
    await page.clock.advance(2000);
    assert.equal(page.polls(), 6);

    assert.equal(page.section.querySelector('input'), field);
    assert.equal(field.value, 'typed.example');
    assert.equal(page.document.activeElement, field);
    assert.equal(page.button('Choose a folder…').disabled, true);

    // The same status as a new object with the same text is no change either.
    page.status = {...status};
    await page.clock.advance(400);
    assert.equal(page.section.querySelector('input'), field);

    page.status = {state: 'starting', data_dir: '/d'};
    await page.clock.advance(400);
    assert.deepEqual(page.view(), ['p.muted.dots: Starting', 'p.muted: Data: /d']);
});

test('the ellipsis steps none, one, two, three dots every 300 ms while a view shows dots', async () => {
    const page = await openPage({status: {state: 'starting', data_dir: ''}});
    const steps = () =>
        [...page.section.querySelectorAll('.dots')].map((node) => node.dataset.step ?? 'none');
    const seen = [steps()];
    for (let i = 0; i < 4; i++) {
        await page.clock.advance(300);
        seen.push(steps());
    }
    assert.deepEqual(seen, [['none'], ['1'], ['2'], ['3'], ['0']]);

    // A view without dots leaves only the poll's timer.
    page.status = {state: 'needs_data', suggested: '/d', server_hint: ''};
    await page.clock.advance(400);
    assert.equal(page.clock.timers.size, 1);

    page.status = {state: 'ready', url: 'http://127.0.0.1:1'};
    await page.clock.advance(400);
    assert.deepEqual(steps(), ['none']);
    await page.clock.advance(300);
    assert.deepEqual(steps(), ['1']);
});

test('with reduced motion the ellipsis stands still', async () => {
    const page = await openPage({status: {state: 'starting', data_dir: ''}, stillness: true});
    await page.clock.advance(1200);
    assert.equal(page.section.querySelector('.dots').dataset.step, undefined);
    assert.equal(page.clock.timers.size, 1);

    // The system changes its mind both ways while the view stays.
    page.setStillness(false);
    await page.clock.advance(300);
    assert.equal(page.section.querySelector('.dots').dataset.step, '1');
    page.setStillness(true);
    await page.clock.advance(1200);
    assert.equal(page.section.querySelector('.dots').dataset.step, '1');
    assert.equal(page.clock.timers.size, 1);
});

test('a rejected status is logged, the view stays, and the next poll tries again', async () => {
    let fail = true;
    const page = await openPage({
        status: {state: 'ready', url: 'http://127.0.0.1:1'},
        answers: {
            status: () => {
                if (fail) throw 'Command status not allowed by ACL';
                return page.status;
            },
        },
    });
    assert.deepEqual(page.view(), ['p.muted: Starting…']);
    assert.match(page.logged.join('\n'), /Command status not allowed by ACL/);
    fail = false;
    await page.clock.advance(400);
    assert.deepEqual(page.view(), ['p.muted.dots: Opening']);
});

test('each button sends its command, stays disabled and polls 200 ms later', async (t) => {
    const needsData = {state: 'needs_data', suggested: '/d', server_hint: ''};
    const foreign = {state: 'foreign', url: 'http://127.0.0.1:8100', data_dir: '/d'};
    const failed = {state: 'failed', message: 'm', data_dir: '/d'};
    const cases = [
        [needsData, 'Start a new folder', 'choose_data', {path: ''}],
        [needsData, 'Choose a folder…', 'choose_data', {path: null}],
        [foreign, 'Use that one', 'use_running', {url: 'http://127.0.0.1:8100'}],
        [foreign, 'Try again', 'retry', {}],
        [foreign, 'Choose another folder…', 'choose_data', {path: null}],
        [failed, 'Try again', 'retry', {}],
        [failed, 'Choose another folder…', 'choose_data', {path: null}],
        [failed, 'Show the log', 'open_log', {}],
    ];
    for (const [status, label, command, args] of cases) {
        for (const outcome of ['answers', 'rejects']) {
            await t.test(`${status.state}: ${label} ${outcome}`, async () => {
                const page = await openPage({
                    status,
                    answers: {
                        [command]: () => {
                            if (outcome === 'rejects') throw 'refused';
                            return null;
                        },
                    },
                });
                const polls = page.polls();
                await page.click(label);
                assert.deepEqual(page.commands(command), [{command, args}]);
                assert.equal(page.button(label).disabled, true);
                assert.deepEqual(page.logged, outcome === 'rejects' ? ['refused'] : []);
                await page.clock.advance(199);
                assert.equal(page.polls(), polls);
                await page.clock.advance(1);
                assert.equal(page.polls(), polls + 1);
                // Only the failure card's "Try again" forgets the drawn status, so that poll
                // redraws.
                const redraws = status === failed && label === 'Try again';
                assert.equal(page.button(label).disabled, !redraws);
            });
        }
    }
});

test('https:// is stripped only at the start of the shown address', async (t) => {
    const cases = [
        ['https://team.example.com', 'team.example.com'],
        ['https://team.example.com:8443', 'team.example.com:8443'],
        ['http://localhost:8100', 'http://localhost:8100'],
        ['HTTPS://team.example.com', 'HTTPS://team.example.com'],
        ['http://127.0.0.1:9/https://', 'http://127.0.0.1:9/https://'],
        ['https://https://x.example', 'https://x.example'],
    ];
    for (const [url, shown] of cases) {
        await t.test(url, async () => {
            const page = await openPage({status: {state: 'remote', url}});
            assert.deepEqual(page.view(), [`p.muted.dots: Connecting to ${shown}`]);
        });
    }
});

test('a server that answers at all is opened, and polls wait for the request', async () => {
    let answer;
    const page = await openPage({
        status: {state: 'remote', url: 'https://team.example.com'},
        // An error status still counts: the answer is opaque and only its arrival matters.
        reach: () =>
            new Promise((resolve) => (answer = () => resolve({type: 'opaque', status: 0}))),
    });
    assert.equal(page.fetches.length, 1);
    const {url, options: {signal, ...options}} = page.fetches[0];
    assert.equal(url, 'https://team.example.com/healthz');
    assert.deepEqual(options, {mode: 'no-cors', cache: 'no-store'});
    assert.equal(signal.aborted, false);
    const polls = page.polls();
    await page.clock.advance(2000);
    assert.equal(page.polls(), polls);
    assert.deepEqual(page.commands('open_server'), []);

    answer();
    await page.clock.advance(0);
    assert.deepEqual(page.commands('open_server'), [{command: 'open_server', args: {}}]);
    await page.clock.advance(400);
    assert.equal(page.polls(), polls + 1);
    assert.equal(page.fetches.length, 1);
    await page.clock.advance(60000);
    assert.equal(signal.aborted, false);  // an answered request is left alone
});

test('a server that never answers is given up at the deadline and counts as unreachable',
     async () => {
         const url = 'https://team.example.com';
         const page = await openPage({
             status: {state: 'remote', url},
             // Taken and held without an answer, or dripped: only the page's abort ends it.
             reach: (_, {signal}) => new Promise((_, reject) => signal.addEventListener(
                                                    'abort', () => reject(signal.reason))),
         });
         await page.clock.advance(19999);
         assert.deepEqual(page.view(), ['p.muted.dots: Connecting to team.example.com']);
         await page.clock.advance(1);
         assert.equal(page.fetches[0].options.signal.aborted, true);
         assert.equal(page.view()[0], 'h2: Can\'t reach the server');
         assert.deepEqual(page.commands('open_server'), []);
     });

test('the failure card stays for the remote status until "Try again"', async (t) => {
    const url = 'https://team.example.com';
    const card = [
        'h2: Can\'t reach the server',
        `pre: No answer from ${url}. Check this computer is online and the address is right.`,
        'button.primary: Try again',
        'button: Use another server or a folder…',
        `p.muted: Server: ${url}`,
    ];
    const ways = {
        'the request fails': {reach: () => Promise.reject(new TypeError('Load failed'))},
        'open_server fails': {
            reach: () => Promise.resolve({}),
            answers: {
                open_server: () => {
                    throw 'no';
                }
            },
        },
    };
    for (const [name, way] of Object.entries(ways)) {
        await t.test(name, async () => {
            const page = await openPage({status: {state: 'remote', url}, ...way});
            assert.deepEqual(page.view(), card);
            const shown = page.section.firstChild;

            await page.clock.advance(2000);
            assert.equal(page.section.firstChild, shown);
            assert.equal(page.fetches.length, 1);

            await page.click('Use another server or a folder…');
            assert.deepEqual(page.commands('choose_place'), [{command: 'choose_place', args: {}}]);

            await page.click('Try again');
            assert.deepEqual(page.commands('retry'), [{command: 'retry', args: {}}]);
            // The status is unchanged, yet the next poll draws it again and tries once more.
            page.fetches.length = 0;
            await page.clock.advance(400);
            assert.equal(page.fetches.length, 1);
            assert.deepEqual(page.view(), card);
        });
    }
});

test('"Try again" on a local failure redraws an unchanged status', async () => {
    const page = await openPage({status: {state: 'failed', message: 'm', data_dir: '/d'}});
    await page.click('Try again');
    assert.equal(page.button('Try again').disabled, true);
    await page.clock.advance(200);
    assert.equal(page.button('Try again').disabled, false);
});

test('Connect: a rejection appears under the field, a success polls again', async () => {
    const refusal = 'The address must start with https:// (or http:// for this computer)';
    let refuse = true;
    const page = await openPage({
        status: {state: 'needs_data', suggested: '/d', server_hint: ''},
        answers: {
            use_server: () => {
                if (refuse) throw refusal;
                return null;
            },
        },
    });
    const field = page.section.querySelector('input');
    const before = page.view();
    field.value = 'ftp://team.example.com';
    await page.click('Connect');
    assert.deepEqual(page.commands('use_server'), [
        {command: 'use_server', args: {url: 'ftp://team.example.com'}},
    ]);
    const error = page.section.querySelector('p.bad');
    assert.equal(error.hidden, false);
    assert.equal(error.textContent, refusal);
    assert.equal(page.button('Connect').disabled, false);
    assert.equal(field.value, 'ftp://team.example.com');
    assert.deepEqual(
        page.view().filter((line) => !line.startsWith('p.bad') && !line.startsWith('input')),
        before.filter((line) => !line.startsWith('p.bad') && !line.startsWith('input')));
    assert.deepEqual(page.logged, []);

    refuse = false;
    field.value = '';
    await page.click('Connect');
    const polls = page.polls();
    await page.clock.advance(200);
    assert.equal(page.polls(), polls + 1);
    assert.deepEqual(page.commands('use_server').at(-1), {command: 'use_server', args: {url: ''}});
    // The error stays until the view is redrawn.
    assert.equal(error.hidden, false);
});
