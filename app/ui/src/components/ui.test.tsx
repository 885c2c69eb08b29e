import { fireEvent, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { setup } from '../test/harness';
import { LevelMeter, Segmented, sparkPath, TextPromptDialog } from './ui';

describe('components', () => {
  it.each([
    [0.93, true, 93],
    [0.92, false, 92],
    [1.7, true, 100],
    [-1, false, 0],
    [Number.NaN, false, 0],
  ])('LevelMeter at %d: hot %s, value %d', (level, hot, value) => {
    const { ui } = setup();
    ui(<LevelMeter level={level} label="Pegel" />);
    const meter = screen.getByRole('meter', { name: 'Pegel' });
    expect(meter.classList.contains('meter--hot')).toBe(hot);
    expect(meter).toHaveAttribute('aria-valuenow', String(value));
  });

  it('Sparkline draws nearly flat under 200 units and nothing for one value', () => {
    expect(sparkPath([5], 240, 48)).toBeNull();
    const p = sparkPath([1000, 1100], 240, 48)!;
    expect(p.line).toBe('M3.0 45.0 L237.0 24.0');
    expect(p.area).toBe('M3.0 45.0 L237.0 24.0 L237.0 48.0 L3.0 48.0 Z');
    expect(p.last).toEqual([237, 24]);
  });

  it('TextPromptDialog starts with the initial text each time and confirms trimmed text', () => {
    const onConfirm = vi.fn();
    function Host() {
      const [open, setOpen] = useState(true);
      return (
        <>
          <button onClick={() => setOpen(true)}>open</button>
          <TextPromptDialog open={open} onOpenChange={setOpen} title="Umbenennen" initial="Laptop" label="Name" confirmLabel="Speichern" onConfirm={onConfirm} />
        </>
      );
    }
    const { ui } = setup(undefined, { lang: 'de' });
    ui(<Host />);
    const field = () => screen.getByRole('textbox', { name: 'Name' });
    fireEvent.change(field(), { target: { value: 'anders' } });
    fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }));
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('open'));
    expect(field()).toHaveValue('Laptop');
    fireEvent.change(field(), { target: { value: '   ' } });
    expect(screen.getByRole('button', { name: 'Speichern' })).toBeDisabled();
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.change(field(), { target: { value: '  Büro-Laptop ' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(onConfirm).toHaveBeenCalledWith('Büro-Laptop');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('Segmented ignores choosing the chosen item again', () => {
    const onChange = vi.fn();
    const { ui } = setup();
    ui(<Segmented value="a" onChange={onChange} ariaLabel="Wahl" options={[{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }]} />);
    fireEvent.click(screen.getByRole('radio', { name: 'A' }));
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('radio', { name: 'B' }));
    expect(onChange).toHaveBeenCalledWith('b');
  });
});
