// Ways to find, wait for, click and photograph things in the window, shared by the test files.
import { execFile } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { By, Key, until } from 'selenium-webdriver';

export const WAIT = 20000;

// XPath literal for any text (the texts here hold no double quotes).
export const literal = (text) => `"${text}"`;

const fileChooser = path.join(path.dirname(new URL(import.meta.url).pathname), 'file_chooser.py');

/** Answers the native dialog titled `title` with `target` while `open` presses the button that opens it;
 * `action` "save" answers a save dialog (file_chooser.py, at the keyboard). */
export async function chooseInDialog(title, target, open, action = 'answer') {
  const answered = promisify(execFile)('python3', [fileChooser, action, title, target], { timeout: 40000 });
  await open();
  await answered;
}

export function sidebarBucket(name) {
  return By.xpath(`//div[contains(@class,"MuiListItemText")]//*[normalize-space(text())=${literal(name)}]`);
}

export function tableBucket(name) {
  return By.xpath(`//table//td//span[normalize-space(text())=${literal(name)}]`);
}

/** The helpers for the session's driver, which `currentDriver` answers once the window is open. */
export function pageHelpers(currentDriver) {
  // Waits for one element that is shown.
  async function shown(locator) {
    const driver = currentDriver();
    const element = await driver.wait(until.elementLocated(locator), WAIT, `not found: ${locator}`);
    await driver.wait(until.elementIsVisible(element), WAIT, `not shown: ${locator}`);
    return element;
  }

  // Waits for the fonts and for running transitions and ripples to end: a menu that is still
  // growing loses a click, and a picture would catch it half drawn.
  async function settle() {
    await currentDriver().executeAsyncScript(`const done = arguments[0];
      document.fonts.ready
        .then(() => Promise.allSettled(document.getAnimations().map((animation) => animation.finished)))
        .then(() => setTimeout(done, 100));`);
  }

  // Clicks once everything has settled and nothing covers the element any more.
  async function press(element) {
    await settle();
    await currentDriver().wait(
      async () => {
        try {
          await element.click();
          return true;
        } catch (error) {
          if (error.name === 'ElementClickInterceptedError') return false;
          throw error;
        }
      },
      WAIT,
      'the element stays covered',
    );
  }

  // The elements `locator` finds now (inside `scope`, else the page). An element removed while the
  // driver builds its handle means the page is still changing: null, and a polling wait tries again.
  async function found(locator, scope = currentDriver()) {
    try {
      return await scope.findElements(locator);
    } catch (error) {
      if (error.name === 'StaleElementReferenceError') return null;
      throw error;
    }
  }

  async function waitForText(text) {
    return shown(By.xpath(`//*[not(self::script)][normalize-space(text())=${literal(text)}]`));
  }

  // The button with this exact text, inside the open dialog when `inDialog`.
  async function button(text, { inDialog = false } = {}) {
    const scope = inDialog ? `//div[@role="dialog"]` : '';
    const element = await shown(By.xpath(`${scope}//button[normalize-space(.)=${literal(text)}]`));
    await currentDriver().wait(until.elementIsEnabled(element), WAIT, `not enabled: ${text}`);
    return element;
  }

  async function click(text, options) {
    await press(await button(text, options));
  }

  async function photograph(name, folder = process.env.KEL_E2E_ARTIFACTS) {
    await settle();
    // A screenshot waits for the window's next frame, and a page drawn without GL compositing
    // draws none while nothing changes: one change, undone a frame later, brings that frame.
    await currentDriver().executeScript(`setTimeout(() => {
        const style = document.documentElement.style;
        style.opacity = '0.999';
        requestAnimationFrame(() => requestAnimationFrame(() => { style.opacity = ''; }));
      }, 50);`);
    const picture = await currentDriver().takeScreenshot();
    writeFileSync(path.join(folder, `${name}.png`), Buffer.from(picture, 'base64'));
  }

  // The input of the text field labelled `label` in the open dialog (a required field's label ends in " *").
  async function field(label) {
    const name = `normalize-space(translate(., "*\u2009", ""))=${literal(label)}`;
    const labelElement = await shown(By.xpath(`//div[@role="dialog"]//label[${name}]`));
    const id = await labelElement.getAttribute('for');
    return shown(By.id(id));
  }

  async function typeInto(label, text) {
    const input = await field(label);
    await press(input);
    await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    await input.sendKeys(text);
    await currentDriver().wait(async () => (await input.getAttribute('value')) === text, WAIT, `${label} did not take ${text}`);
  }

  return { shown, settle, press, found, waitForText, button, click, photograph, field, typeInto };
}
